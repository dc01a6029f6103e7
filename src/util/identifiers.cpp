// Recording and block identifiers, the storage paths made from them, and
// the checks applied to outside text before it becomes part of a path.
//
// Identifiers are made on the recorders' hot paths: one allocation (the
// returned string) and one short critical section per identifier.
#include "util/identifiers.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "recindexer-utils.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

// How many recent random parts a new one must differ from.
constexpr gsize kRecentRandomParts = 10;
// The interface whose hardware address ends recording identifiers.
constexpr char kInterfaceName[] = "eth0";
static_assert(sizeof kInterfaceName <= IFNAMSIZ, "interface name too long");
constexpr gsize kHardwareAddressBytes = 6;
// Twelve hex digits and the NUL.
constexpr gsize kHardwareTextSize = 2 * kHardwareAddressBytes + 1;
// Room for every field at its widest, so formatting never truncates.
constexpr gsize kIdentifierBufferSize = 128;

int system_socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int system_ioctl(int fd, unsigned long request, void *argp) { return ::ioctl(fd, request, argp); }
int system_close(int fd) { return ::close(fd); }

// The system calls behind the exported wrappers; replaced only by tests.
std::atomic<int (*)(int, int, int)> g_socket_fn{system_socket};
std::atomic<int (*)(int, unsigned long, void *)> g_ioctl_fn{system_ioctl};
std::atomic<int (*)(int)> g_close_fn{system_close};

// Process-wide state of the identifier maker. Zero-initialised static
// storage: an unlocked mutex, a ring of zeros, no hardware address.
struct IdentifierState {
  GMutex mutex;  // guards every member below
  guint16 recent[kRecentRandomParts];  // random parts of the latest identifiers
  gsize position;                      // slot of recent that the next one fills
  gboolean hardware_known;             // hardware_text holds the address
  gchar hardware_text[kHardwareTextSize];
};

IdentifierState g_state;

// A random part in 1..65534 that differs from the last ten handed out.
guint16 draw_random_part_locked() {
  LOCK_ASSERT_HELD(&g_state.mutex);
  for (;;) {
    const auto candidate = static_cast<guint16>(g_random_int_range(1, 65535));
    if (std::find(std::begin(g_state.recent), std::end(g_state.recent), candidate) ==
        std::end(g_state.recent)) {
      g_state.recent[g_state.position] = candidate;
      g_state.position = (g_state.position + 1) % kRecentRandomParts;
      return candidate;
    }
  }
}

// Reads the hardware address of the interface into g_state. A failure is
// neither logged nor remembered: the next recording identifier tries again.
bool read_hardware_address_locked() {
  LOCK_ASSERT_HELD(&g_state.mutex);
  const int fd = socket_wrapper(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  struct ifreq request {};
  std::memcpy(request.ifr_name, kInterfaceName, sizeof kInterfaceName);
  if (ioctl_wrapper(fd, SIOCGIFHWADDR, &request) < 0) {
    close_wrapper(fd);
    return false;
  }
  guchar address[kHardwareAddressBytes];
  std::memcpy(address, request.ifr_hwaddr.sa_data, sizeof address);
  close_wrapper(fd);
  std::snprintf(g_state.hardware_text, sizeof g_state.hardware_text, "%02X%02X%02X%02X%02X%02X",
                address[0], address[1], address[2], address[3], address[4], address[5]);
  g_state.hardware_known = TRUE;
  return true;
}

char *put_two_digits(char *p, int value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

// "%4ld%02d%02d_%02d%02d%02d_%04X" of the local time and the random part,
// then "_" and the hardware text when it is not empty, into buffer; the
// length, or 0 when it does not fit. Identifiers are made on the recorders'
// hot paths: the usual fields (a four-digit year, every other field in its
// range) are written digit by digit, anything else goes through snprintf.
gsize format_identifier(char *buffer, gsize size, const struct tm &local, guint16 random_part,
                        const gchar *hardware_text) {
  const long year = static_cast<long>(local.tm_year) + 1900;
  const bool usual = year >= 1000 && year <= 9999 && local.tm_mon >= 0 && local.tm_mon <= 11 &&
                     local.tm_mday >= 1 && local.tm_mday <= 31 && local.tm_hour >= 0 && local.tm_hour <= 23 &&
                     local.tm_min >= 0 && local.tm_min <= 59 && local.tm_sec >= 0 && local.tm_sec <= 60;
  const gsize hardware_length = std::strlen(hardware_text);
  if (!usual || size < 21 + 1 + hardware_length + 1) {
    const int length = std::snprintf(buffer, size, "%4ld%02d%02d_%02d%02d%02d_%04X%s%s", year, local.tm_mon + 1,
                                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                     static_cast<unsigned>(random_part), hardware_length ? "_" : "", hardware_text);
    return length < 0 || static_cast<gsize>(length) >= size ? 0 : static_cast<gsize>(length);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  char *p = put_two_digits(buffer, static_cast<int>(year / 100));
  p = put_two_digits(p, static_cast<int>(year % 100));
  p = put_two_digits(p, local.tm_mon + 1);
  p = put_two_digits(p, local.tm_mday);
  *p++ = '_';
  p = put_two_digits(p, local.tm_hour);
  p = put_two_digits(p, local.tm_min);
  p = put_two_digits(p, local.tm_sec);
  *p++ = '_';
  for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(random_part >> shift) & 0xF];
  if (hardware_length) {
    *p++ = '_';
    std::memcpy(p, hardware_text, hardware_length);
    p += hardware_length;
  }
  *p = '\0';
  return static_cast<gsize>(p - buffer);
}

// "YYYYMMDD_hhmmss_RRRR", followed by "_HWADDR" for a recording identifier
// when the hardware address can be read.
gchar *make_identifier(glong seconds, bool with_hardware_address) {
  // The local time needs no lock of ours: it is computed before taking it.
  const struct tm local = get_time_based_on_zone(&seconds);

  guint16 random_part;
  gchar hardware_text[kHardwareTextSize] = "";
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&g_state.mutex);
    random_part = draw_random_part_locked();
    if (with_hardware_address && (g_state.hardware_known || read_hardware_address_locked())) {
      std::memcpy(hardware_text, g_state.hardware_text, sizeof hardware_text);
    }
  }

  char buffer[kIdentifierBufferSize];
  const gsize length = format_identifier(buffer, sizeof buffer, local, random_part, hardware_text);
  if (length == 0) {
    return nullptr;  // cannot happen: the buffer fits every field at its widest
  }
  return g_strndup(buffer, length);
}

}  // namespace

void utils_set_syscalls_for_testing(const UtilsSyscalls *calls) noexcept {
  g_socket_fn.store(calls != nullptr && calls->socket_fn != nullptr ? calls->socket_fn : system_socket,
                    std::memory_order_release);
  g_ioctl_fn.store(calls != nullptr && calls->ioctl_fn != nullptr ? calls->ioctl_fn : system_ioctl,
                   std::memory_order_release);
  g_close_fn.store(calls != nullptr && calls->close_fn != nullptr ? calls->close_fn : system_close,
                   std::memory_order_release);
}

void utils_reset_hardware_address_for_testing() noexcept {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&g_state.mutex);
  g_state.hardware_known = FALSE;
  g_state.hardware_text[0] = '\0';
}

gboolean utils_is_valid_path_component_len(const gchar *text, gssize len) noexcept {
  if (text == nullptr) {
    return FALSE;
  }
  gsize length;
  if (len < 0) {
    length = strnlen(text, kUtilsMaxPathComponentLen + 1);
  } else {
    length = static_cast<gsize>(len);
    if (length > kUtilsMaxPathComponentLen || std::memchr(text, '\0', length) != nullptr) {
      return FALSE;
    }
  }
  if (length == 0 || length > kUtilsMaxPathComponentLen) {
    return FALSE;
  }
  // Names must read the same to every program that shows or stores them
  // (metafiles, events, the indexer): valid UTF-8 without control
  // characters, which includes the ASCII ones from NUL to US and DEL.
  const gchar *const end = text + length;
  if (!g_utf8_validate_len(text, length, nullptr)) {
    return FALSE;
  }
  for (const gchar *p = text; p < end; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c == '/' || g_unichar_iscntrl(c)) {
      return FALSE;
    }
  }
  const bool dot = length == 1 && text[0] == '.';
  const bool dot_dot = length == 2 && text[0] == '.' && text[1] == '.';
  return !dot && !dot_dot;
}

gboolean utils_is_valid_path_component(const gchar *text) noexcept {
  return utils_is_valid_path_component_len(text, -1);
}

gboolean utils_is_valid_relative_path(const gchar *path) noexcept {
  if (path == nullptr) {
    return FALSE;
  }
  const gsize total = strnlen(path, kUtilsMaxRelativePathLen + 1);
  if (total == 0 || total > kUtilsMaxRelativePathLen) {
    return FALSE;
  }
  const gchar *component = path;
  const gchar *const end = path + total;
  for (;;) {
    const auto *slash = static_cast<const gchar *>(
        std::memchr(component, '/', static_cast<gsize>(end - component)));
    const gchar *const component_end = slash != nullptr ? slash : end;
    // An empty component (leading, trailing or doubled '/') fails here too.
    if (!utils_is_valid_path_component_len(component, component_end - component)) {
      return FALSE;
    }
    if (slash == nullptr) {
      return TRUE;
    }
    component = slash + 1;
  }
}

extern "C" {

gchar *utils_create_recording_id(const GTimeVal *time_val) noexcept {
  REC_RETURN_VAL_IF_FAIL(time_val != NULL, nullptr);
  return make_identifier(time_val->tv_sec, true);
}

gchar *utils_create_block_id(const GTimeVal *time_val) noexcept {
  REC_RETURN_VAL_IF_FAIL(time_val != NULL, nullptr);
  return make_identifier(time_val->tv_sec, false);
}

gchar *create_recording_base_path(const gchar *recording_id, GTimeVal start_time) noexcept {
  REC_RETURN_VAL_IF_FAIL(recording_id != NULL, nullptr);
  if (!utils_is_valid_path_component(recording_id)) {
    g_autofree gchar *escaped = g_strescape(recording_id, nullptr);
    REC_LOG(G_LOG_LEVEL_WARNING, "Invalid recording identifier '%s'", escaped);
    return nullptr;
  }
  const struct tm local = get_time_based_on_zone(&start_time.tv_sec);
  return g_strdup_printf("%4ld%02d%02d/%02d/%s", static_cast<long>(local.tm_year) + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, recording_id);
}

// The unused first argument is kept for the callers' signature.
gchar *create_block_base_path(gpointer /* reserved */, GTimeVal start_time) noexcept {
  const struct tm local = get_time_based_on_zone(&start_time.tv_sec);
  return g_strdup_printf("%4ld%02d%02d_%02d", static_cast<long>(local.tm_year) + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour);
}

// The system calls of the identifier maker, unchanged.
int socket_wrapper(int domain, int type, int protocol) noexcept {
  return g_socket_fn.load(std::memory_order_acquire)(domain, type, protocol);
}

int ioctl_wrapper(int fd, unsigned long request, void *argp) noexcept {
  return g_ioctl_fn.load(std::memory_order_acquire)(fd, request, argp);
}

int close_wrapper(int fd) noexcept { return g_close_fn.load(std::memory_order_acquire)(fd); }

}  // extern "C"
