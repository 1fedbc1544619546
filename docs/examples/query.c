/* The guide's first program: log in with UTF-8 settings, run a query, print its records, and
   show an error the way a user can read it. Settings come from the environment: QUIRN_HOST,
   QUIRN_PORT, QUIRN_USER and QUIRN_PASSWORD. */
#include <quirn/tov.h>
#include <quirn/utf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* setting(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v != NULL && v[0] != 0 ? v : fallback;
}

/* Prints the code and text of a failed call (UTF-16 from the library, UTF-8 on the terminal). */
static void report(const char* what, int32_t rc) {
    TOV_WCHAR wide[256];
    char text[768];
    TOV_ErrorString(rc, wide, (int32_t)sizeof wide);
    quirn_utf16_to_utf8(wide, text, sizeof text);
    fprintf(stderr, "%s: %s\n", what, text);
}

int main(void) {
    TOV_WCHAR host[64];
    LoginRecord login;
    TOV_HCONN conn = 0;
    RecordSetHandle set;
    TOV_WCHAR sql[256];
    int32_t rc;

    memset(&login, 0, sizeof login);
    quirn_utf8_to_utf16(setting("QUIRN_HOST", "127.0.0.1"), host, 64);
    quirn_utf8_to_utf16(setting("QUIRN_USER", "admin"), login.szUser, 64);
    quirn_utf8_to_utf16(setting("QUIRN_PASSWORD", ""), login.szPassword, 64);
    rc = TOV_OpenConn(host, (uint16_t)atoi(setting("QUIRN_PORT", "4409")), &login, &conn);
    memset(&login, 0, sizeof login); /* the password is not needed any more */
    if (rc < 0) {
        report("login", rc);
        return 1;
    }

    /* A query gives a record set on the server; its handle says how many records it has. */
    quirn_utf8_to_utf16("SELECT 'Grüße' AS greeting, 6 * 7 AS answer", sql, 256);
    rc = TOV_ExecSql(conn, &set, sql, 0x200 /* SQL text in UTF-8 */, 30, 1);
    if (rc < 0) {
        report("query", rc);
        TOV_CloseConn(conn);
        return 1;
    }
    printf("%d record(s)\n", (int)set.iRecCount);

    /* Reading records in bulk: the reply is a 12-byte head, then record text in UTF-8, one
       line a record, fields separated by tabs (see records.md). */
    {
        static unsigned char reply[65536];
        const int32_t room = (int32_t)sizeof reply;
        BulkReadRequest req;
        memset(&req, 0, sizeof req);
        memcpy(&req.Key, &set, sizeof req.Key);
        req.dwRec = 0;                       /* from the first record */
        req.Params.dwParam = (uint32_t)room; /* the largest reply we take */
        req.Params.byParam = 1;              /* texts in UTF-8 */
        req.nItems = 0;                      /* every field */
        rc = TOV_BulkGetRecord(conn, reply, &room, &req);
        if (rc < 0) {
            report("read", rc);
        } else {
            const uint32_t len = (uint32_t)reply[0] | (uint32_t)reply[1] << 8 |
                                 (uint32_t)reply[2] << 16 | (uint32_t)reply[3] << 24;
            if (len >= 12 && len <= sizeof reply) fwrite(reply + 12, 1, len - 12, stdout);
            putchar('\n');
        }
    }
    TOV_CloseSql(conn, &set);

    /* A failed statement: the code is negative, and the text says what went wrong. */
    quirn_utf8_to_utf16("SELECT FROM WHERE", sql, 256); /* not SQL */
    rc = TOV_ExecSql(conn, &set, sql, 0x200, 30, 1);
    if (rc < 0) report("expected failure", rc);

    TOV_CloseConn(conn);
    return rc < 0 ? 0 : 1;
}
