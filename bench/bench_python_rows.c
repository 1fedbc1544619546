/* The C side of bench_python.py: runs one query through libquirn and reads its whole record
   set page by page, the way the Python module does (the same bulk read, the same page size),
   splitting each page into records and fields. Prints "ROWS SECONDS" per repetition.

     bench_python_rows PORT PASSWORD PAGE_BYTES REPETITIONS SQL            */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quirn/tov.h"

static void widen(const char* s, TOV_WCHAR* out, size_t room) {
    /* The benchmark's texts are ASCII. */
    size_t i = 0;
    for (; s[i] != '\0' && i + 1 < room; ++i) out[i] = (TOV_WCHAR)(unsigned char)s[i];
    out[i] = 0;
}

static uint32_t u32le(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PORT PASSWORD PAGE_BYTES REPETITIONS SQL\n", argv[0]);
        return 2;
    }
    const uint16_t port = (uint16_t)atoi(argv[1]);
    const int32_t page = atoi(argv[3]);
    const int reps = atoi(argv[4]);
    LoginRecord login;
    memset(&login, 0, sizeof login);
    widen("admin", login.szUser, 64);
    widen(argv[2], login.szPassword, 64);
    TOV_WCHAR host[16];
    widen("127.0.0.1", host, 16);
    TOV_HCONN h = 0;
    int32_t rc = TOV_OpenConn(host, port, &login, &h);
    if (rc < 0) {
        fprintf(stderr, "login: %d\n", rc);
        return 1;
    }
    size_t sqlLen = strlen(argv[5]) + 1;
    TOV_WCHAR* sql = malloc(sqlLen * sizeof(TOV_WCHAR));
    unsigned char* buf = malloc((size_t)page);
    if (sql == NULL || buf == NULL) return 1;
    widen(argv[5], sql, sqlLen);
    for (int r = 0; r < reps; ++r) {
        const double t0 = now();
        RecordSetHandle set;
        rc = TOV_ExecSql(h, &set, sql, 0x200, 90, 1);
        if (rc < 0 || set.iQueryNo < 0) {
            fprintf(stderr, "query: %d\n", rc);
            return 1;
        }
        long rows = 0, fields = 0;
        uint32_t next = 0;
        while (next < (uint32_t)set.iRecCount) {
            BulkReadRequest req;
            memset(&req, 0, sizeof req);
            memcpy(&req.Key, &set, sizeof req.Key);
            req.dwRec = next;
            req.Params.dwParam = (uint32_t)page;
            req.Params.byParam = 1;
            int32_t len = page;
            rc = TOV_BulkGetColData(h, buf, &len, &req);
            if (rc <= 0 || len < 12) {
                fprintf(stderr, "read: %d\n", rc);
                return 1;
            }
            /* Split the record text: records end in LF, fields are separated by TAB. */
            const uint32_t records = u32le(buf + 4);
            for (int32_t i = 12; i < len; ++i) {
                if (buf[i] == '\n') {
                    ++rows;
                    ++fields;
                } else if (buf[i] == '\t') {
                    ++fields;
                }
            }
            next += records;
        }
        TOV_CloseSql(h, &set);
        printf("%ld %.6f\n", rows, now() - t0);
        fflush(stdout);
        (void)fields;
    }
    free(buf);
    free(sql);
    TOV_CloseConn(h);
    return 0;
}
