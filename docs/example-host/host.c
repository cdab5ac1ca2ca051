/* Lists the vision plug-ins of the registry in the current directory. */
#include <stdio.h>
#include <plakor.h>

int main(void) {
    TDllInfo list[64];
    int count, i;
    if (plakor_init() != 0) {
        fprintf(stderr, "host: the registry does not start\n");
        return 1;
    }
    count = get_dll_list(DLL_TYPE_VISION, list, 64);
    for (i = 0; i < count && i < 64; ++i)
        printf("%d %s\n", list[i].id, list[i].filepath);
    plakor_deinit();
    return count < 0;
}
