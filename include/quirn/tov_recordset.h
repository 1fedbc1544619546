/* The record-set handle and the read options that the query, read, write and XML functions
   share. */
#ifndef QUIRN_TOV_RECORDSET_H
#define QUIRN_TOV_RECORDSET_H

#include "tov_base.h"

/* A record set on the server, 24 bytes, the same in memory and on the wire. */
typedef struct RecordSetHandle {
    int32_t iQueryNo;   /* the query's number on the server; negative: not a valid handle */
    int32_t iRecCount;  /* records in the set */
    uint32_t dwOpaque2; /* the server's; passed back unchanged */
    int32_t iCurRec;    /* record position, from 0 */
    uint32_t dwOpaque4;
    uint32_t dwOpaque5;
} RecordSetHandle;
QUIRN_STATIC_ASSERT(sizeof(RecordSetHandle) == 24, "RecordSetHandle is 24 bytes");
QUIRN_STATIC_ASSERT(offsetof(RecordSetHandle, iCurRec) == 12, "RecordSetHandle layout");

/* The first 12 bytes of a RecordSetHandle; a pointer to a whole handle may be passed instead. */
typedef struct QueryKey {
    int32_t iQueryNo;
    int32_t iRecCount;
    uint32_t dwOpaque2;
} QueryKey;
QUIRN_STATIC_ASSERT(sizeof(QueryKey) == 12, "QueryKey is 12 bytes");

/* Read options passed through to the server by the field, bulk and XML reads. */
typedef struct ReadParams {
    uint32_t dwParam;       /* offset 0 */
    uint8_t byParam;        /* offset 4 */
    TOV_WCHAR szParam1[16]; /* offset 6 */
    TOV_WCHAR szParam2[16]; /* offset 38 */
} ReadParams;
QUIRN_STATIC_ASSERT(sizeof(ReadParams) == 72, "ReadParams is 72 bytes");
QUIRN_STATIC_ASSERT(offsetof(ReadParams, szParam1) == 6, "ReadParams layout");
QUIRN_STATIC_ASSERT(offsetof(ReadParams, szParam2) == 38, "ReadParams layout");

#endif
