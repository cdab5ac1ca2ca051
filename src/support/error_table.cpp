#include "error_table.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ErrorTable {
    std::mutex mutex;
    // Texts are never freed, so that pointers handed out stay valid even
    // when a code is described again.
    std::map<int, const std::string*> texts;
    std::vector<const std::string*> superseded;
};

ErrorTable& error_table() {
    static ErrorTable* table = new ErrorTable();  // lives until exit
    return *table;
}

}  // namespace

void set_err_desc(int code, const char* text) {
    if (text == nullptr) return;
    ErrorTable& table = error_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto it = table.texts.find(code);
    if (it != table.texts.end() && *it->second == text) return;
    // The copy is released only once the table holds it, so that a failed
    // insertion frees it.
    auto copy = std::make_unique<std::string>(text);
    if (it != table.texts.end()) {
        table.superseded.push_back(it->second);
        it->second = copy.release();
    } else {
        table.texts.emplace(code, copy.get());
        copy.release();
    }
}

const char* get_err_desc(int code) {
    ErrorTable& table = error_table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto it = table.texts.find(code);
    return it == table.texts.end() ? nullptr : it->second->c_str();
}
