/* One key pressed the way each of Corvid's buttons presses its keys, through
 * Send_cmd, which reads DirectFB's configuration from the process's own
 * command line at the first key: "first_key --dfb-help" prints the usage
 * that "Corvid --dfb-help" prints. */
#include <kestrel.h>

int main(void)
{
    return Send_cmd("VolUp", 0) == 0 ? 0 : 1;
}
