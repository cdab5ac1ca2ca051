/* plakor.h in strict C89: declarations only, nothing later than C89. */
#include <plakor.h>

int plakor_header_c89_check(void);

int plakor_header_c89_check(void) {
    TDllInfo info;
    info.id = 0;
    info.type = DLL_TYPE_MOTOR;
    info.filepath[0] = '\0';
    return (int)sizeof info + info.type + (int)PLAKOR_LISTING_SIZE(1);
}
