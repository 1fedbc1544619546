/* Basic types shared by every part of the public interface. */
#ifndef QUIRN_TOV_BASE_H
#define QUIRN_TOV_BASE_H

#include <stddef.h>
#include <stdint.h>

/* One UTF-16 code unit. On Windows it is wchar_t, so that L"..." literals and the system's wide
 * texts pass straight in; a Windows program written with u"..." literals may define
 * QUIRN_UTF16_CHAR16 to get char16_t instead (the library is built that way): the two are the
 * same 16-bit unsigned unit to the calling convention, so either links against the one DLL. */
#if defined(_WIN32) && !defined(QUIRN_UTF16_CHAR16)
typedef wchar_t TOV_WCHAR;
#elif defined(__cplusplus)
typedef char16_t TOV_WCHAR;
#else
typedef uint16_t TOV_WCHAR;
#endif

#ifdef __cplusplus
#define QUIRN_EXTERN_C extern "C"
#else
#define QUIRN_EXTERN_C
#endif

/* A one-byte boolean: 0 is false, anything else true. */
typedef unsigned char TOV_BOOL;

typedef uint32_t TOV_HCONN; /* connection handle; 0 names no connection */

/* TOV_API marks the exports. On Windows it is dllexport while the library itself is built and
 * dllimport for its callers; QUIRN_STATIC (set for programs linked with the static archive) makes
 * it a plain declaration. Elsewhere it gives the symbol default visibility. */
#if defined(_WIN32)
#if defined(QUIRN_BUILDING_LIBRARY)
#define TOV_API QUIRN_EXTERN_C __declspec(dllexport)
#elif defined(QUIRN_STATIC)
#define TOV_API QUIRN_EXTERN_C
#else
#define TOV_API QUIRN_EXTERN_C __declspec(dllimport)
#endif
#else
#define TOV_API QUIRN_EXTERN_C __attribute__((visibility("default")))
#endif

/* TOV_CALL is the calling convention of every export. x64 and the other 64-bit targets have one
 * convention, so it is empty there. A 32-bit Windows build uses __cdecl: the export names stay
 * undecorated (TOV_OpenConn, not _TOV_OpenConn@16), and a caller compiled with another default
 * (/Gz, /Gr) still calls the library the way it was built, because the declarations say so. */
#if defined(_WIN32) && !defined(_WIN64)
#define TOV_CALL __cdecl
#else
#define TOV_CALL
#endif

#ifdef __cplusplus
#define QUIRN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QUIRN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

QUIRN_STATIC_ASSERT(sizeof(TOV_WCHAR) == 2, "TOV_WCHAR is one UTF-16 code unit");

#endif
