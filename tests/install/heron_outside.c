/* A C program built outside the tree against the installed libheron, found
 * through heron.pc. */
#include <heron.h>

#include <stdio.h>

int main(void)
{
    if (msg("from outside", "/nonexistent/fonts", HERON_STYLE_NORMAL) != 0 || msg(NULL, "/fonts", 0) != -1) {
        fprintf(stderr, "outside heron program: msg's results\n");
        return 1;
    }
    return 0;
}
