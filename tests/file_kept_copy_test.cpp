// The copy kept of a file that did not load whole, made once before it is first replaced.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plakor.h"
#include "manage.h"
#include "file_fixture.h"
#include "test_util.h"

namespace {

using plakor_test::FileTest;
using plakor_test::kFile;
using plakor_test::ListDir;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::Touch;
using plakor_test::WriteBytes;
using Bytes = std::vector<unsigned char>;

// A file that did not load whole is kept before it is first replaced.
TEST_F(FileTest, DamagedFileIsKeptAsideAtFirstSave) {
    const Bytes junk = {1, 2, 3, 4, 5};
    WriteBytes(kFile, junk);
    Touch("a.so");
    {
        CManage registry;
        EXPECT_TRUE(Kept().empty());  // loading alone keeps nothing
        TDllInfo info = Record(0, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        ASSERT_EQ(registry.DelDllInfo(info.id), 0);  // only the first save keeps
    }
    EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1"}));
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), junk);

    const Bytes junk2 = {9, 9};
    WriteBytes(kFile, junk2);
    {
        CManage registry;
        TDllInfo info = Record(0, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
    }
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), junk);
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-2"), junk2);
}

TEST_F(FileTest, FileWithSkippedRecordIsKept) {
    WriteRecords({Record(0, "a.so", 6001), Record(0, "b.so", 5999)});
    const Bytes before = ReadBytes(kFile);
    CManage registry;
    TDllInfo info = Record(1, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), before);
}

TEST_F(FileTest, WholeFileIsNotKept) {
    WriteRecords({Record(0, "a.so", 6001)});
    CManage registry;
    TDllInfo info = Record(1, "a.so");
    ASSERT_EQ(registry.AddDllInfo(&info), 0);
    EXPECT_TRUE(Kept().empty());
}

// A process killed after it kept the file aside and before its rename
// leaves the file in place and its kept copy: the next save does not keep
// the same file again, whether the copy is a link or a copy of it.
TEST_F(FileTest, FileIsKeptAsideOnce) {
    const Bytes junk = {1, 2, 3, 4, 5};
    Touch("a.so");
    enum Earlier { kLink, kCopy, kOtherFile };
    for (Earlier earlier : {kLink, kCopy, kOtherFile}) {
        SCOPED_TRACE(earlier);
        WriteBytes(kFile, junk);
        for (const std::string& name : Kept()) unlink(("data/" + name).c_str());
        if (earlier == kLink) {
            ASSERT_EQ(link(kFile, "data/plakor.dat.kept-1"), 0);
        } else {
            WriteBytes("data/plakor.dat.kept-1", earlier == kCopy ? junk : Bytes{1, 2, 3, 4, 6});
        }
        CManage registry;
        TDllInfo info = Record(0, "a.so");
        ASSERT_EQ(registry.AddDllInfo(&info), 0);
        if (earlier == kOtherFile) {
            EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1", "plakor.dat.kept-2"}));
            EXPECT_EQ(ReadBytes("data/plakor.dat.kept-2"), junk);
        } else {
            EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1"}));
            EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), junk);
        }
    }
}

// A file that does not load whole, moved into data/ by hand while a
// registry is open, is kept aside before the registry's next save
// replaces it: whether a read came upon it first or the change did.
TEST_F(FileTest, FileMovedInWhileOpenIsKeptAsideBeforeTheNextSave) {
    Touch("a.so");
    Touch("b.so");
    struct MovedIn {
        const char* what;
        Bytes bytes;
    };
    const MovedIn files[] = {
        {"damaged", {1, 2, 3, 4, 5}},
        // A record whose plug-in file is gone: the rest is the registry.
        {"partly loaded", plakor::EncodeImage({Record(0, "a.so", 6001), Record(0, "gone.so", 6002)},
                                              plakor::CipherKeys())},
    };
    for (const MovedIn& moved_in : files) {
        for (bool read_first : {true, false}) {
            SCOPED_TRACE(std::string(moved_in.what) +
                         (read_first ? ", read first" : ", changed at once"));
            for (const std::string& name : ListDir("data")) unlink(("data/" + name).c_str());
            WriteRecords({Record(1, "b.so", 6001)});
            CManage registry;
            WriteBytes("data/incoming", moved_in.bytes);
            ASSERT_EQ(rename("data/incoming", kFile), 0);
            if (read_first) {
                EXPECT_EQ(registry.GetDllInfo(6001, nullptr), 0);
            }
            TDllInfo info = Record(2, "a.so");
            ASSERT_EQ(registry.AddDllInfo(&info), 0);
            EXPECT_EQ(Kept(), (std::vector<std::string>{"plakor.dat.kept-1"}));
            EXPECT_EQ(ReadBytes("data/plakor.dat.kept-1"), moved_in.bytes);
        }
    }
}

}  // namespace
