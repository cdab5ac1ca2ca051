// The operator's text commands: dispatcher, "dir", "add", "update", "del".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "command.h"
#include "texts.h"
#include "manage.h"
#include "registry_file.h"
#include "escape.h"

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

// A record's line of a listing.  Its path is shown with control bytes
// escaped, which older files and other writers may hold although adds
// refuse them.
void AppendLine(std::string* out, const TDllInfo& info) {
    char line[kLineBuffer];
    std::snprintf(line, sizeof line, plakor::kListLineFormat, info.id,
                  plakor::TypeName(info.type), plakor::Escaped(info.filepath).c_str());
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
    if (!plakor::ValidKind(value)) return plakor::kMsgTypeError;
    *type = value;
    return nullptr;
}

// The path that ends "add" and "update": a message when it is bad.  The
// file is looked for in the registry's directory.
const char* CheckPath(CManage& registry, const char* path) {
    if (std::strlen(path) > PLAKOR_PATH_MAX) return plakor::kMsgPathTooLong;
    if (!registry.PluginFileExists(path)) return plakor::kMsgPathMissing;
    return nullptr;
}

// Ends "add" and "update": checks the kind and the path, then makes the
// change on info and reports its success.
template <typename Change>
int ChangeRecord(CManage& registry, const char* kind, const char* kind_not_integer,
                 const char* path, TDllInfo* info, std::string* out, const char* success,
                 Change change) {
    // A path with a control byte is a malformed line, not a missing file.
    if (plakor::HasControlByte(path)) return ERR_INVALID_PARAM;
    const char* message = CheckKind(kind, kind_not_integer, &info->type);
    if (message == nullptr) message = CheckPath(registry, path);
    if (message != nullptr) return Answer(out, message);
    std::strcpy(info->filepath, path);
    int result = change(info);
    if (result == PLAKOR_OK) Write(out, success);
    return result;
}

// A listing's header and lines, from one snapshot: the count always
// matches the lines under it.
int PrintList(const plakor::RegistrySnapshot& snapshot, int type, bool all,
              std::string* out) {
    int count = 0;
    for (const TDllInfo& record : snapshot) count += all || record.type == type;
    AppendHeader(out, count);
    for (const TDllInfo& record : snapshot)
        if (all || record.type == type) AppendLine(out, record);
    out->append(plakor::kListEnd);
    return PLAKOR_OK;
}

int PrintById(CManage& registry, int id, std::string* out) {
    TDllInfo info;
    int result = registry.GetDllInfo(id, &info);
    if (result == ERR_NOT_FOUND) Write(out, plakor::kMsgInvalidParam);
    if (result != PLAKOR_OK) return result;
    out->assign(plakor::kRecordHeader);
    AppendLine(out, info);
    return PLAKOR_OK;
}

// Lists the current records (of kind, unless all); nothing when the file
// another process wrote could not be loaded.
int PrintCurrent(CManage& registry, int kind, bool all, std::string* out) {
    int loaded;
    plakor::SnapshotPtr snapshot = registry.Snapshot(&loaded);
    if (loaded != PLAKOR_OK) return loaded;
    return PrintList(*snapshot, kind, all, out);
}

int CmdDir(CManage& registry, char* args, std::string* out) {
    if (out == nullptr) return PLAKOR_OK;
    if (FieldMissing(args)) return PrintCurrent(registry, 0, true, out);
    if (args[0] == '?') return Answer(out, plakor::kDirHelp);
    if (!IsInteger(args)) return ERR_INVALID_PARAM;
    int value = IntegerValue(args);
    if (value >= DLL_TYPE_VISION && value <= DLL_TYPE_ROBOT)
        return PrintCurrent(registry, value, false, out);
    return PrintById(registry, value, out);
}

int CmdAdd(CManage& registry, char* args, std::string* out) {
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (args[0] == '?') return Answer(out, plakor::kAddHelp);
    TDllInfo info{};
    char* kind = NextField(&args);
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    return ChangeRecord(registry, kind, plakor::kMsgFirstNotType, args, &info, out,
                        plakor::kMsgAddSuccess,
                        [&registry](TDllInfo* r) { return registry.AddDllInfo(r); });
}

int CmdUpdate(CManage& registry, char* args, std::string* out) {
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (args[0] == '?') return Answer(out, plakor::kUpdateHelp);
    TDllInfo info{};
    char* id = NextField(&args);
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (!IsInteger(id)) return Answer(out, plakor::kMsgFirstNotId);
    info.id = IntegerValue(id);
    char* kind = NextField(&args);
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    return ChangeRecord(registry, kind, plakor::kMsgSecondNotType, args, &info, out,
                        plakor::kMsgUpdateSuccess,
                        [&registry](TDllInfo* r) { return registry.UpdateDllInfo(r); });
}

int CmdDel(CManage& registry, char* args, std::string* out) {
    if (FieldMissing(args)) return ERR_INVALID_PARAM;
    if (args[0] == '?') return Answer(out, plakor::kDelHelp);
    if (!IsInteger(args)) return Answer(out, plakor::kMsgParamNotId);
    int result = registry.DelDllInfo(IntegerValue(args));
    if (result == PLAKOR_OK) Write(out, plakor::kMsgDeleteSuccess);
    return result;
}

}  // namespace

namespace plakor {

void RegisterCommandTexts() { set_err_desc(ERR_INVALID_COMMAND, kInvalidCommandText); }

int Command(CManage& registry, const char* cmd, std::string* text) {
    // Room for every message first, so that the message of a change that
    // was made and saved cannot fail to be written.
    if (text != nullptr) {
        text->clear();
        text->reserve(PLAKOR_TEXT_MAX);
    }
    if (cmd == nullptr || cmd[0] == '\0') return ERR_INVALID_PARAM;
    if (strnlen(cmd, kLineBuffer) > kMaxLine) return ERR_INVALID_PARAM;
    if (cmd[0] == '?') return Answer(text, kMainHelp);
    char line[kLineBuffer];
    std::strcpy(line, cmd);
    char* args = line;
    char* word = sys_strtok(nullptr, " ", &args);
    if (word == nullptr) return ERR_INVALID_PARAM;
    if (strcasecmp(word, "dir") == 0) return CmdDir(registry, args, text);
    if (strcasecmp(word, "add") == 0) return CmdAdd(registry, args, text);
    if (strcasecmp(word, "update") == 0) return CmdUpdate(registry, args, text);
    if (strcasecmp(word, "del") == 0) return CmdDel(registry, args, text);
    return ERR_INVALID_COMMAND;
}

int CommandStatus(int result, const std::string& text) {
    if (result != PLAKOR_OK) return result;
    for (const Rejection& rejection : kRejections)
        if (text == rejection.text) return rejection.code;
    return PLAKOR_OK;
}

}  // namespace plakor
