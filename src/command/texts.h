// Every text the operator commands write, in one place.
#pragma once

#include "plakor.h"

namespace plakor {

constexpr const char* kInvalidCommandText = "Invalid command.";

constexpr const char* kMainHelp =
    "dir -- print dll list info\n"
    "quit -- exit programe.\n"
    "add -- add a dllinfo to list.\n"
    "update -- update a dllinfo by list.\n"
    "del -- delete a dllinfo from list.\n";

constexpr const char* kDirHelp =
    "dir -- print all dll list info\n"
    "dir [type] {0-vision,1-motor,2-robot} -- print dll list info by type\n"
    "dir [id] {id: dllinfo->id} -- print dll info by id\n";

constexpr const char* kAddHelp =
    "add type,filepath -- add a dllinfo to list.\n"
    "type: (int) {0-vision,1-motor,2-robot}\n"
    "filepath: (string) the dll relative path, length must less 32.\n";

constexpr const char* kUpdateHelp =
    "update id,type,filepath -- update a dllinfo.\n"
    "id: (int) use 'dir' command can find the id.\n"
    "type: (int) {0-vision,1-motor,2-robot}\n"
    "filepath: (string) the dll relative path, length must less 32.\n";

constexpr const char* kDelHelp =
    "del id -- delete a dllinfo.\n"
    "id: (int) use 'dir' command can find the id.\n";

constexpr const char* kMsgInvalidParam = "invalid param.\n";
constexpr const char* kMsgFirstNotType = "frist param must is dll type.\n";
constexpr const char* kMsgFirstNotId = "frist param must is dll id.\n";
constexpr const char* kMsgSecondNotType = "second param must is dll type.\n";
constexpr const char* kMsgParamNotId = "param must is dll id.\n";
constexpr const char* kMsgTypeError = "dll type error.\n";
constexpr const char* kMsgPathTooLong = "dll path len must less than 32.\n";
constexpr const char* kMsgPathMissing = "dll path not exist.\n";
constexpr const char* kMsgAddSuccess = "dll add success.\n";
constexpr const char* kMsgUpdateSuccess = "dll update success.\n";
constexpr const char* kMsgDeleteSuccess = "dll delete success.\n";

// The messages with which a command rejects its arguments, each with the
// result code it stands for.  A command answered by one of them changed
// nothing, although it returns 0.
struct Rejection {
    const char* text;
    int code;
};
constexpr Rejection kRejections[] = {
    {kMsgFirstNotType, ERR_INVALID_PARAM},
    {kMsgFirstNotId, ERR_INVALID_PARAM},
    {kMsgSecondNotType, ERR_INVALID_PARAM},
    {kMsgParamNotId, ERR_INVALID_PARAM},
    {kMsgTypeError, ERR_INVALID_PARAM},
    {kMsgPathTooLong, ERR_INVALID_PARAM},
    {kMsgPathMissing, ERR_FILE_NOT_EXIST},
};

// A listing: its header, one line a record (identifier, kind name from
// kTypeNames, path with control bytes escaped), and its end.  "dir ID"
// writes kRecordHeader and the record's line.
constexpr const char* kListHeaderFormat = "list size = %d, all list info:\n";
constexpr const char* kListLineFormat = "%d    %s    %s\n";
constexpr const char* kRecordHeader = "list info:\n";
constexpr const char* kListEnd = "\n";

}  // namespace plakor
