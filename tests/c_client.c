/* A C program linked against the shared library: the public header is plain C. */
#include <quirn/tov.h>
#include <stdio.h>

int main(void) {
    TOV_WCHAR text[64];
    const int32_t n = TOV_ErrorString(-6031, text, (int32_t)sizeof text);
    /* "DVA句柄无效, 错误码: -6031" is 19 UTF-16 units */
    if (n != 38 || text[0] != 'D' || text[18] != '1' || text[19] != 0) {
        fprintf(stderr, "unexpected text (%d bytes)\n", (int)n);
        return 1;
    }
    TOV_HCONN h = 0;
    LoginRecord login = {{0}, {0}};
    login.szUser[0] = 'u';
    /* Nothing listens on port 1 of the loopback address: the server gives no answer. */
    if (TOV_OpenConn((const TOV_WCHAR*)u"127.0.0.1", 1, &login, &h) != -1203 || h != 0) return 1;
#if defined(_WIN32)
    /* On Windows TOV_WCHAR is wchar_t: wide literals pass without a cast. */
    if (TOV_OpenConn(L"127.0.0.1", 1, &login, &h) != -1203 || h != 0) return 1;
#endif
    puts("c client ok");
    return 0;
}
