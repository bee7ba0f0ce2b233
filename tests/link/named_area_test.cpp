// The Link area as a named, per-user shared-memory object: its name, who may use it, how it is
// created and sized, and the one area per process chosen by "HALVORA_LINK".

#include "link/LinkArea.h"
#include "link/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linktest;

namespace
{
    std::string userSuffix()
    {
        return "-u" + std::to_string(static_cast<unsigned long>(geteuid()));
    }

    // The object's status, or nullopt when it does not exist. Never creates it.
    std::optional<struct stat> objectStatus(const std::string& objectName)
    {
        const int fd = shm_open(objectName.c_str(), O_RDONLY, 0);
        if (fd < 0)
            return std::nullopt;
        struct stat status {};
        const bool ok = fstat(fd, &status) == 0;
        close(fd);
        return ok ? std::optional(status) : std::nullopt;
    }

    // Makes the object as somebody else might have: exactly `mode`, `size` bytes, optionally owned by `owner`.
    void precreate(const std::string& objectName, mode_t mode, off_t size, std::optional<uid_t> owner = {})
    {
        const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        if (size > 0)
            ASSERT_EQ(ftruncate(fd, size), 0);
        if (owner)
            ASSERT_EQ(fchown(fd, *owner, static_cast<gid_t>(-1)), 0);
        close(fd);
    }
}

TEST(LinkAreaName, VariableChoosesTheAreaAndOnlySafeValuesBecomeNames)
{
    const std::string base = "/HalvoraLink-1";
    struct Case
    {
        const char* value; // null: not set
        std::optional<std::string> name;
    };
    const std::string tooLong(linkAreaSuffixMaxLength + 1, 'x');
    const Case cases[] = {
        { nullptr, base + userSuffix() },
        { "", base + userSuffix() },
        { "off", std::nullopt },
        { "OFF", base + "-OFF" + userSuffix() },
        { "Studio_2.b-x", base + "-Studio_2.b-x" + userSuffix() },
        { tooLong.c_str(), std::nullopt },
        { "../../etc/passwd", std::nullopt },
        { "a/b", std::nullopt },
        { "a b", std::nullopt },
        { "a\\b", std::nullopt },
        { "Global\\x", std::nullopt },
        { "x\n", std::nullopt },
        { "caf\xc3\xa9", std::nullopt },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value == nullptr ? "(not set)" : c.value);
        EXPECT_EQ(linkAreaObjectName(c.value), c.name);
    }
}

TEST(LinkAreaName, LongNamesAreShortenedToWhatEveryPosixSystemAccepts)
{
    // macOS takes at most 31 characters.
    const std::string longest(linkAreaSuffixMaxLength, 'x');
    std::string otherLongest = longest;
    otherLongest.back() = 'y';
    const auto name = linkAreaObjectName(longest.c_str());
    ASSERT_TRUE(name.has_value());
    EXPECT_LE(name->size(), 31u);
    EXPECT_EQ(name->substr(0, 4), "/HL-");
    EXPECT_EQ(name->substr(name->size() - userSuffix().size()), userSuffix());
    EXPECT_EQ(linkAreaObjectName(longest.c_str()), name);
    EXPECT_NE(linkAreaObjectName(otherLongest.c_str()), name);

    // And such an area works.
    ScopedAreaName scoped(std::string(40, 'L'));
    ASSERT_EQ(scoped.objectName.substr(0, 4), "/HL-");
    LinkArea area(scoped.objectName);
    EXPECT_TRUE(area.isUsable());
}

TEST(LinkAreaObject, IsCreatedPrivateToTheUserWhateverTheUmask)
{
    for (const mode_t mask : { 022, 077, 0277 })
    {
        SCOPED_TRACE(mask);
        ScopedAreaName name("private");
        const mode_t previous = umask(mask);
        LinkArea creator(name.objectName);
        umask(previous);
        ASSERT_TRUE(creator.isUsable());

        const auto status = objectStatus(name.objectName);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->st_uid, geteuid());
        EXPECT_EQ(status->st_mode & 07777, 0600u);
        EXPECT_EQ(status->st_size, 352);

        // A second opener (another instance or process of the same user) shares the content.
        ASSERT_TRUE(creator.writeSection(1, LinkKeyData { 7, 1, 0.6f }, 1, LinkPluginKind::key));
        LinkArea other(name.objectName);
        ASSERT_TRUE(other.isUsable());
        ASSERT_TRUE(other.writeSection(1, LinkTempoData { 88.0f, 0.3f }, 2, LinkPluginKind::ambiora));
        const auto seen = creator.readSlot(1);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->keyVersion, 1u);
        EXPECT_EQ(seen->root, 7);
        EXPECT_EQ(seen->tempoVersion, 1u);
        EXPECT_EQ(seen->bpm, 88.0f);
    }
}

TEST(LinkAreaObject, ObjectsOthersCouldReachAreNeitherUsedNorTouched)
{
    struct Case
    {
        const char* what;
        mode_t mode;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        { "readable by all", 0644, {} },
        { "group read/write", 0660, {} },
        { "others write only", 0602, {} },
        { "owned by another user", 0600, uid_t { 65534 } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.owner && geteuid() != 0)
        {
            // Only root can give an object away; the name and permission cases still run.
            continue;
        }
        ScopedAreaName name("foreign");
        precreate(name.objectName, c.mode, 0, c.owner);

        LinkArea area(name.objectName);
        EXPECT_FALSE(area.isUsable());
        EXPECT_FALSE(area.writeSection(0, LinkKeyData { 1, 0, 0.5f }, 1, LinkPluginKind::key));

        const auto status = objectStatus(name.objectName);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->st_size, 0) << "not sized";
        EXPECT_EQ(status->st_mode & 07777, c.mode) << "permissions left as they were";
    }
}

TEST(LinkAreaObject, ExistingObjectIsSizedBeforeUseAndNeverShrunk)
{
    // 0: created by a process that has not sized it yet. 352 and more: in use.
    for (const off_t size : { off_t { 0 }, off_t { 352 }, off_t { 4096 } })
    {
        SCOPED_TRACE(size);
        ScopedAreaName name("sized");
        precreate(name.objectName, 0600, size);

        LinkArea area(name.objectName);
        ASSERT_TRUE(area.isUsable());
        EXPECT_TRUE(area.writeSection(3, LinkTempoData { 60.0f, 1.0f }, 1, LinkPluginKind::key));
        EXPECT_TRUE(area.readSlot(3).has_value());
        const auto status = objectStatus(name.objectName);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->st_size, std::max<off_t>(size, 352));
    }
}

TEST(ProcessLinkArea, IsOpenedOnceFromTheVariable)
{
    ScopedAreaName name("process");
    const pid_t child = forkChild([&] {
        setenv(linkAreaVariable, name.variableValue.c_str(), 1);
        LinkArea& first = openLinkArea();
        setenv(linkAreaVariable, "off", 1); // read once: a later change does nothing
        if (&openLinkArea() != &first || !first.isUsable())
            return 1;
        return first.writeSection(2, LinkKeyData { 5, 0, 0.7f }, 42, LinkPluginKind::key) ? 0 : 2;
    });
    ASSERT_EQ(waitChild(child, std::chrono::seconds(20)), 0);

    // The child wrote into the area named by the variable, which is private to the user.
    const auto status = objectStatus(name.objectName);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->st_mode & 07777, 0600u);
    LinkArea area(name.objectName);
    const auto payload = area.readSlot(2);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->keyWriter, 42u);
    EXPECT_EQ(payload->root, 5);
}

TEST(ProcessLinkArea, OffOrAnUnsafeValueOpensNothing)
{
    const std::string defaultName = *linkAreaObjectName(nullptr);
    const bool defaultExisted = objectStatus(defaultName).has_value();

    ScopedAreaName name("unsafe");
    for (const std::string& value : { std::string("off"), "../" + name.variableValue, name.variableValue + "/x" })
    {
        SCOPED_TRACE(value);
        const pid_t child = forkChild([&] {
            setenv(linkAreaVariable, value.c_str(), 1);
            LinkArea& area = openLinkArea();
            const bool nothing = !area.isUsable() && !area.readSlot(0).has_value()
                                 && !area.writeSection(0, LinkKeyData { 1, 0, 0.5f }, 1, LinkPluginKind::key);
            return nothing ? 0 : 1;
        });
        EXPECT_EQ(waitChild(child, std::chrono::seconds(20)), 0);
    }
    EXPECT_FALSE(objectStatus(name.objectName).has_value());
    EXPECT_EQ(objectStatus(defaultName).has_value(), defaultExisted) << "the user's real area was created";
}
