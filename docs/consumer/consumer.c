/* A program outside the tree, built against an installed libquirn. */
#include <quirn/tov.h>
#include <quirn/version.h>
#include <stdio.h>

int main(void) {
    TOV_WCHAR text[128];
    const int32_t n = TOV_ErrorString(-3208, text, (int32_t)sizeof text);
    if (n <= 0 || text[0] == 0) return 1;
    printf("consumer of quirn %s: %d bytes of error text\n", QUIRN_VERSION_TEXT, (int)n);
    return 0;
}
