/* Export macro of librecindexer: names marked REC_INDEXER_API form the
 * library's C ABI; everything else stays hidden. */
#ifndef RECINDEXER_EXPORT_H
#define RECINDEXER_EXPORT_H

#if defined(RECINDEXER_COMPILATION) && defined(__GNUC__)
#define REC_INDEXER_API __attribute__((visibility("default")))
#else
#define REC_INDEXER_API
#endif

/* Exported functions never let a C++ exception out. */
#ifdef __cplusplus
#define REC_INDEXER_NOEXCEPT noexcept
#else
#define REC_INDEXER_NOEXCEPT
#endif

#endif /* RECINDEXER_EXPORT_H */
