// The operator's text commands: dispatcher, "dir", "add", "update", "del".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "command/command.h"
#include "command/texts.h"
#include "registry/manage.h"

namespace {

constexpr std::size_t kMaxLine = 255;
constexpr std::size_t kLineBuffer = 256;

void Write(std::string* out, const char* text) {
    if (out != nullptr) out->assign(text);
}

// Writes a help text or a message about the arguments; such an answer is
// a success.
int Answer(std::string* out, const char* text) {
    Write(out, text);
    return PLAKOR_OK;
}

bool IsInteger(const char* text) { return get_str_type(text, 0) == 1; }

int IntegerValue(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

bool FieldMissing(const char* args) { return args == nullptr || args[0] == '\0'; }

// Takes the next comma-separated field off *args.
char* NextField(char** args) { return sys_strtok(nullptr, ",", args); }

const char* TypeName(int type) {
    return type >= DLL_TYPE_VISION && type <= DLL_TYPE_ROBOT ? plakor::kTypeNames[type]
                                                             : plakor::kUnknownTypeName;
}

void AppendLine(std::string* out, const char* format, const TDllInfo& info) {
    char line[kLineBuffer];
    std::snprintf(line, sizeof line, format, info.id, TypeName(info.type),
                  info.filepath);
    out->append(line);
}

void AppendHeader(std::string* out, int count) {
    char header[kLineBuffer];
    std::snprintf(header, sizeof header, plakor::kListHeaderFormat, count);
    out->assign(header);
}

// The kind field of "add" and "update": a message when it is bad.
const char* CheckKind(const char* text, const char* not_integer, int* type) {
    if (!IsInteger(text)) return not_integer;
    int value = IntegerValue(text);
    if (value < DLL_TYPE_VISION || value > DLL_TYPE_ROBOT) return plakor::kMsgTypeError;
    *type = value;
    return nullptr;
}

// The path that ends "add" and "update": a message when it is bad.
const char* CheckPath(const char* path) {
    if (std::strlen(path) > PLAKOR_PATH_MAX) return plakor::kMsgPathTooLong;
    if (!is_file_exist(path)) return plakor::kMsgPathMissing;
    return nullptr;
}

// Ends "add" and "update": checks the kind and the path, then makes the
// change on info and reports its success.
template <typename Change>
int ChangeRecord(const char* kind, const char* kind_not_integer, const char* path,
                 TDllInfo* info, std::string* out, const char* success, Change change) {
    // A path with a control byte is a malformed line, not a missing file.
    if (!plakor::PathIsPrintable(path)) return ERR_INVALID_PARAM;
    const char* message = CheckKind(kind, kind_not_integer, &info->type);
    if (message == nullptr) message = CheckPath(path);
    if (message != nullptr) return Answer(out, message);
    std::strcpy(info->filepath, path);
    int result = change(info);
    if (result == PLAKOR_OK) Write(out, success);
    return result;
}

}  // namespace

int CManage::Command(const char* cmd, std::string* text) {
    // Room for every message first, so that the message of a change that
    // was made and saved cannot fail to be written.
    if (text != nullptr) {
        text->clear();
        text->reserve(PLAKOR_TEXT_MAX);
    }
    if (cmd == nullptr || cmd[0] == '\0') return ERR_INVALID_PARAM;
    if (strnlen(cmd, kLineBuffer) > kMaxLine) return ERR_INVALID_PARAM;
    if (cmd[0] == '?') return Answer(text, plakor::kMainHelp);
    char line[kLineBuffer];
    std::strcpy(line, cmd);
    char* args = line;
    char* word = sys_strtok(nullptr, " ", &args);
    if (word == nullptr) return ERR_INVALID_PARAM;
    if (strcasecmp(word, "dir") == 0) return CmdDir(args, text);
    if (strcasecmp(word, "add") == 0) return CmdAdd(args, text);
    if (strcasecmp(word, "update") == 0) return CmdUpdate(args, text);
    if (strcasecmp(word, "del") == 0) return CmdDel(args, text);
    return ERR_INVALID_COMMAND;
}

int CManage::CmdDir(char* args, std::string* out) {
    if (out == nullptr) return PLAKOR_OK;
    if (FieldMissing(args)) return PrintAll(out);
    if (args[0] == '?') return Answer(out, plakor::kDirHelp);
    if (!IsInteger(args)) return ERR_INVALID_PARAM;
    int value = IntegerValue(args);
    if (value >= DLL_TYPE_VISION && value <= DLL_TYPE_ROBOT) return PrintByType(value, out);
    return PrintById(value, out);
}

int CManage::PrintAll(std::string* out) {
    Hold hold(lock_);
    AppendHeader(out, static_cast<int>(list_.size()));
    for (const auto& record : list_) AppendLine(out, plakor::kListLineFormat, *record);
    out->append(plakor::kListEnd);
    return PLAKOR_OK;
}

int CManage::PrintByType(int type, std::string* out) {
    // One hold for the count and the lines, so that they always agree.
    Hold hold(lock_);
    AppendHeader(out, GetDllList(type, nullptr));
    for (const auto& record : list_)
        if (record->type == type) AppendLine(out, plakor::kListLineFormat, *record);
    out->append(plakor::kListEnd);
    return PLAKOR_OK;
}

int CManage::PrintById(int id, std::string* out) {
    TDllInfo info;
    int result = GetDllInfo(id, &info);
    if (result != PLAKOR_OK) {
        Write(out, plakor::kMsgInvalidParam);
        return result;
    }
    AppendLine(out, plakor::kRecordFormat, info);
    return PLAKOR_OK;
}

int CManage::CmdAdd(char* args, std::string* out) {
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (args[0] == '?') return Answer(out, plakor::kAddHelp);
    TDllInfo info{};
    char* kind = NextField(&args);
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    return ChangeRecord(kind, plakor::kMsgFirstNotType, args, &info, out,
                        plakor::kMsgAddSuccess, [this](TDllInfo* r) { return AddDllInfo(r); });
}

int CManage::CmdUpdate(char* args, std::string* out) {
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (args[0] == '?') return Answer(out, plakor::kUpdateHelp);
    TDllInfo info{};
    char* id = NextField(&args);
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (!IsInteger(id)) return Answer(out, plakor::kMsgFirstNotId);
    info.id = IntegerValue(id);
    char* kind = NextField(&args);
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    return ChangeRecord(kind, plakor::kMsgSecondNotType, args, &info, out,
                        plakor::kMsgUpdateSuccess, [this](TDllInfo* r) { return UpdateDllInfo(r); });
}

int CManage::CmdDel(char* args, std::string* out) {
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (args[0] == '?') return Answer(out, plakor::kDelHelp);
    if (!IsInteger(args)) return Answer(out, plakor::kMsgParamNotId);
    int result = DelDllInfo(IntegerValue(args));
    if (result == PLAKOR_OK) Write(out, plakor::kMsgDeleteSuccess);
    return result;
}

int plakor::CommandStatus(int result, const std::string& text) {
    if (result != PLAKOR_OK) return result;
    for (const Rejection& rejection : kRejections)
        if (text == rejection.text) return rejection.code;
    return PLAKOR_OK;
}
