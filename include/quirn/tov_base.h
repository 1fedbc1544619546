/* Basic types shared by every part of the public interface. */
#ifndef QUIRN_TOV_BASE_H
#define QUIRN_TOV_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
typedef char16_t TOV_WCHAR; /* one UTF-16 code unit */
#define QUIRN_EXTERN_C extern "C"
#else
typedef uint16_t TOV_WCHAR; /* one UTF-16 code unit */
#define QUIRN_EXTERN_C
#endif

/* A one-byte boolean: 0 is false, anything else true. */
typedef unsigned char TOV_BOOL;

typedef uint32_t TOV_HCONN; /* connection handle; 0 names no connection */

#if defined(_WIN32)
#define TOV_API QUIRN_EXTERN_C __declspec(dllexport)
#else
#define TOV_API QUIRN_EXTERN_C __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define QUIRN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QUIRN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
