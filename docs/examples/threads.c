/* The guide's third program: one connection shared by several threads. Every call may run at
   the same time as others on the same handle; each record set belongs to the call that made
   it. Settings as in query.c. */
#include <pthread.h>
#include <quirn/tov.h>
#include <quirn/utf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kThreads = 4, kQueries = 25 };

static TOV_HCONN g_conn;

static const char* setting(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v != NULL && v[0] != 0 ? v : fallback;
}

struct Work {
    int id;
    int wrong; /* queries whose answer was not the one asked for */
};

static void* worker(void* arg) {
    struct Work* work = (struct Work*)arg;
    const int id = work->id;
    int wrong = 0;
    int i;
    for (i = 0; i < kQueries; ++i) {
        char sql[128];
        TOV_WCHAR wsql[128];
        RecordSetHandle set;
        /* a query whose record count tells which thread and round asked */
        const int want = id * 100 + i + 1;
        snprintf(sql, sizeof sql,
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < %d) "
                 "SELECT x FROM c",
                 want);
        quirn_utf8_to_utf16(sql, wsql, 128);
        if (TOV_ExecSql(g_conn, &set, wsql, 0x200, 30, 1) < 0 || set.iRecCount != want) ++wrong;
        TOV_CloseSql(g_conn, &set);
    }
    work->wrong = wrong;
    return NULL;
}

int main(void) {
    TOV_WCHAR host[64];
    LoginRecord login;
    pthread_t threads[kThreads];
    struct Work work[kThreads];
    int wrong = 0;
    int i;

    memset(&login, 0, sizeof login);
    quirn_utf8_to_utf16(setting("QUIRN_HOST", "127.0.0.1"), host, 64);
    quirn_utf8_to_utf16(setting("QUIRN_USER", "admin"), login.szUser, 64);
    quirn_utf8_to_utf16(setting("QUIRN_PASSWORD", ""), login.szPassword, 64);
    if (TOV_OpenConn(host, (uint16_t)atoi(setting("QUIRN_PORT", "4409")), &login, &g_conn) < 0)
        return 1;
    memset(&login, 0, sizeof login);

    for (i = 0; i < kThreads; ++i) {
        work[i].id = i;
        work[i].wrong = 0;
        pthread_create(&threads[i], NULL, worker, &work[i]);
    }
    for (i = 0; i < kThreads; ++i) {
        pthread_join(threads[i], NULL);
        wrong += work[i].wrong;
    }
    TOV_CloseConn(g_conn);
    printf("%d threads, %d queries each, %d wrong\n", kThreads, kQueries, wrong);
    return wrong == 0 ? 0 : 1;
}
