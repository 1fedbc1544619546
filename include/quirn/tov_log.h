/* Log file, error texts and the page key. */
#ifndef QUIRN_TOV_LOG_H
#define QUIRN_TOV_LOG_H

#include "tov_base.h"

/* Appends one line to today's log file LogFiles/Quirn/qnYYYYMMDD.txt under the current directory.
   False when logging is off (the folder was missing once), the file cannot be opened, or the
   message is null. */
TOV_API TOV_BOOL TOV_CALL TOV_WriteLog(const TOV_WCHAR* szMessage);

/* Copies the log folder beside the executable (with its terminator) into pwBuffer.
   *pnBytes: in, capacity in bytes; out, the path length in bytes without terminator.
   False when the path and its terminator do not fit (nothing is copied then). */
TOV_API TOV_BOOL TOV_CALL TOV_GetLogFilePath(TOV_WCHAR* pwBuffer, int32_t* pnBytes);

/* Writes the text of a result code into pwBuffer (nBytes bytes, always terminated when nBytes >=
   2). Returns the byte length of the full text, but at most nBytes. */
TOV_API int32_t TOV_CALL TOV_ErrorString(int32_t nCode, TOV_WCHAR* pwBuffer, int32_t nBytes);

/* Replaces the 128-bit page key shared with the server (K0..K3). */
TOV_API void TOV_CALL TOV_SetPageKey(const uint32_t key[4]);

#endif
