// plakor.h in strict C++11, its record checks included.
#include <plakor.h>

int plakor_header_cxx11_check();

int plakor_header_cxx11_check() {
    TDllInfo info{};
    info.type = DLL_TYPE_ROBOT;
    return static_cast<int>(sizeof info) + info.type +
           static_cast<int>(PLAKOR_LISTING_SIZE(1));
}
