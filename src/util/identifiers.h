/* Internal helpers of the identifier maker and of everything that turns
 * outside text into storage paths. Not installed, not exported. */
#pragma once

#include <glib.h>

/* Longest path component and longest relative path accepted, in bytes. */
inline constexpr gsize kUtilsMaxPathComponentLen = 255;
inline constexpr gsize kUtilsMaxRelativePathLen = 4095;

/* The system calls the identifier maker reads the hardware address with.
 * Tests replace them to stand in for a present or missing "eth0". */
struct UtilsSyscalls {
  int (*socket_fn)(int domain, int type, int protocol);
  int (*ioctl_fn)(int fd, unsigned long request, void *argp);
  int (*close_fn)(int fd);
};

/* Routes socket_wrapper/ioctl_wrapper/close_wrapper through *calls; calls
 * NULL (or a NULL member) restores the system calls. */
void utils_set_syscalls_for_testing(const UtilsSyscalls *calls) noexcept;

/* Forgets the hardware address read so far, so the next recording
 * identifier reads it again. */
void utils_reset_hardware_address_for_testing() noexcept;

/* TRUE when text (NUL-terminated) can be used as one path component:
 * non-empty, at most 255 bytes, valid UTF-8 without control characters
 * (Unicode category Cc), no '/', neither "." nor "..". */
gboolean utils_is_valid_path_component(const gchar *text) noexcept;

/* The same for len bytes of text (len < 0: NUL-terminated); an embedded NUL
 * makes it invalid. */
gboolean utils_is_valid_path_component_len(const gchar *text, gssize len) noexcept;

/* TRUE when path is a relative path of valid components joined by single
 * '/' (no leading or trailing '/'), at most 4095 bytes in all. */
gboolean utils_is_valid_relative_path(const gchar *path) noexcept;
