/* A Windows program against quirnd running on the Linux side, through the DLL and its import
 * library: a wrong password is refused, a login runs a query and logs out again. argv[1] is
 * quirnd's port on 127.0.0.1, QUIRN_PASSWORD the administrator's password. */
#include <quirn/tov.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void widen(TOV_WCHAR* dst, size_t room, const char* ascii) {
    size_t i = 0;
    for (; ascii[i] != 0 && i + 1 < room; ++i) dst[i] = (TOV_WCHAR)(unsigned char)ascii[i];
    dst[i] = 0;
}

static int fail(const char* what, int32_t rc) {
    TOV_WCHAR text[256];
    char narrow[256];
    int i = 0;
    TOV_ErrorString(rc, text, (int32_t)sizeof text);
    for (; text[i] != 0 && i < 255; ++i) narrow[i] = text[i] < 0x80 ? (char)text[i] : '?';
    narrow[i] = 0;
    fprintf(stderr, "%s: %d (%s)\n", what, (int)rc, narrow);
    return 1;
}

int main(int argc, char** argv) {
    const char* password = getenv("QUIRN_PASSWORD");
    if (argc < 2 || password == NULL) {
        fprintf(stderr, "usage: QUIRN_PASSWORD=... quirnd_session PORT\n");
        return 2;
    }
    const uint16_t port = (uint16_t)atoi(argv[1]);
    LoginRecord login;
    memset(&login, 0, sizeof login);
    widen(login.szUser, 64, "admin");

    TOV_HCONN h = 0;
    widen(login.szPassword, 64, "not the password");
    int32_t rc = TOV_OpenConn(L"127.0.0.1", port, &login, &h);
    if (rc != -3201 || h != 0) return fail("a wrong password", rc);

    widen(login.szPassword, 64, password);
    rc = TOV_OpenConn(L"127.0.0.1", port, &login, &h);
    if (rc != 0 || h == 0) return fail("login", rc);

    RecordSetHandle set;
    memset(&set, 0, sizeof set);
    rc = TOV_ExecSql(h, &set, L"SELECT 1 AS one UNION ALL SELECT 2", 0x200, 30, 1);
    if (rc < 0) return fail("query", rc);
    if (set.iQueryNo < 0 || set.iRecCount != 2) {
        fprintf(stderr, "query: record set %d with %d records\n", (int)set.iQueryNo,
                (int)set.iRecCount);
        return 1;
    }
    rc = TOV_CloseSql(h, &set);
    if (rc < 0) return fail("closing the record set", rc);
    rc = TOV_CloseConn(h);
    if (rc != 0) return fail("logout", rc);
    puts("quirnd session ok");
    return 0;
}
