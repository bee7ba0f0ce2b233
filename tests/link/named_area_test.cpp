// The Link area as a named, per-user shared-memory object: its name, who may use it, how it is
// created and sized, and the one area per process chosen by "HALVORA_LINK".

#include "link/LinkArea.h"
#include "link/LinkTestSupport.h"
#include "link/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linktest;

namespace
{
std::string userSuffix()
{
    return "-u" + std::to_string (static_cast<unsigned long> (geteuid()));
}

// The area a value names is its plain per-user name where that fits macOS's 31 characters and
// a digest of it otherwise: how many digits the user's number has decides for the longer values.
void expectNameOf (const char* value, const std::string& plainName)
{
    SCOPED_TRACE (plainName);
    const auto name = linkAreaObjectName (value);
    ASSERT_TRUE (name.has_value());
    if (plainName.size() <= 31)
    {
        EXPECT_EQ (*name, plainName);
        return;
    }
    EXPECT_EQ (name->size(), 30u);
    EXPECT_EQ (name->substr (0, 4), "/HL-");
}

// The object's status, or nullopt when it does not exist. Never creates it.
std::optional<struct stat> objectStatus (const std::string& objectName)
{
    const int fd = shm_open (objectName.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat status
    {};
    const bool ok = fstat (fd, &status) == 0;
    close (fd);
    return ok ? std::optional (status) : std::nullopt;
}

// Makes the object as somebody else might have: exactly `mode`, `size` bytes, optionally owned by `owner`.
void precreate (const std::string& objectName, mode_t mode, off_t size, std::optional<uid_t> owner = {})
{
    const int fd = shm_open (objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (fchmod (fd, mode), 0);
    if (size > 0)
        ASSERT_EQ (ftruncate (fd, size), 0);
    if (owner)
        ASSERT_EQ (fchown (fd, *owner, static_cast<gid_t> (-1)), 0);
    close (fd);
}
} // namespace

TEST (LinkAreaName, VariableChoosesTheAreaAndEveryOtherValueThanOffASeparateOne)
{
    const std::string base = "/HalvoraLink-1";
    expectNameOf (nullptr, base + userSuffix());
    expectNameOf ("", base + userSuffix());
    EXPECT_EQ (linkAreaObjectName ("off"), std::nullopt);
    expectNameOf ("OFF", base + "-OFF" + userSuffix());
    expectNameOf ("B.2_x", base + "-B.2_x" + userSuffix());
    expectNameOf ("-", base + "--" + userSuffix());
    expectNameOf ("Studio_2.b-x", base + "-Studio_2.b-x" + userSuffix()); // plain for user numbers of two digits at most

    // Values that cannot be part of a name as they are, or make it too long for macOS (31
    // characters), name the area by a digest. Every one of them is an area of its own: the first two
    // long ones shared one when names were hashed to 32 bits.
    const std::string longest (4096, 'x');
    const std::vector<std::string> hashed = {
        "studio-qcftlltfvkog",
        "studio-amaqqdguxnhj",
        longest,
        longest + "y",
        "../../etc/passwd",
        "a/b",
        "a b",
        "a\\b",
        "Global\\x",
        "x\n",
        "caf\xc3\xa9",
        "caf\xe9",
        "off ",
        " off",
    };
    std::vector<std::string> names;
    for (const auto& value : hashed)
    {
        SCOPED_TRACE (value);
        const auto name = linkAreaObjectName (value.c_str());
        ASSERT_TRUE (name.has_value());
        EXPECT_EQ (name->size(), 30u);
        EXPECT_EQ (name->substr (0, 4), "/HL-");
        EXPECT_EQ (name->find_first_not_of ("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos);
        EXPECT_EQ (linkAreaObjectName (value.c_str()), name) << "the same value, the same area";
        names.push_back (*name);
    }
    std::sort (names.begin(), names.end());
    EXPECT_EQ (std::adjacent_find (names.begin(), names.end()), names.end()) << "two values share an area";

    // A value longer than a name may be, yet safe, still names the area it always did when short.
    EXPECT_NE (linkAreaObjectName ("x"), linkAreaObjectName (longest.c_str()));
}

TEST (LinkAreaName, DigestIsSha256)
{
    const struct
    {
        std::string message;
        const char* digest;
    } vectors[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        // The padding's edges: 55 bytes fit one block with the length, 56 and 63 need two, 64 fill one.
        { std::string (55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318" },
        { std::string (56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a" },
        { std::string (63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34" },
        { std::string (64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb" },
        { std::string (1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const auto& v : vectors)
    {
        SCOPED_TRACE (v.message.size());
        std::string hex;
        for (const std::uint8_t byte : sha256 (v.message))
        {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 15];
        }
        EXPECT_EQ (hex, v.digest);
    }
}

TEST (LinkAreaName, HashedNamesWork)
{
    ScopedAreaName scoped (std::string (40, 'L') + " / caf\xc3\xa9");
    ASSERT_EQ (scoped.objectName.substr (0, 4), "/HL-");
    LinkArea area (scoped.objectName);
    EXPECT_TRUE (area.isUsable());
    EXPECT_TRUE (area.writeSection (0, LinkKeyData { 3, 0, 0.5f }, 1, LinkPluginKind::key));
}

TEST (LinkAreaObject, IsCreatedPrivateToTheUserWhateverTheUmask)
{
    for (const mode_t mask : { 022, 077, 0277 })
    {
        SCOPED_TRACE (mask);
        ScopedAreaName name ("private");
        const mode_t previous = umask (mask);
        LinkArea creator (name.objectName);
        umask (previous);
        ASSERT_TRUE (creator.isUsable());

        const auto status = objectStatus (name.objectName);
        ASSERT_TRUE (status.has_value());
        EXPECT_EQ (status->st_uid, geteuid());
        EXPECT_EQ (status->st_mode & 07777, 0600u);
        EXPECT_EQ (status->st_size, 352);

        // A second opener (another instance or process of the same user) shares the content.
        ASSERT_TRUE (creator.writeSection (1, LinkKeyData { 7, 1, 0.6f }, 1, LinkPluginKind::key));
        LinkArea other (name.objectName);
        ASSERT_TRUE (other.isUsable());
        ASSERT_TRUE (other.writeSection (1, LinkTempoData { 88.0f, 0.3f }, 2, LinkPluginKind::ambiora));
        const auto seen = creator.readSlot (1);
        ASSERT_TRUE (seen.has_value());
        EXPECT_EQ (seen->keyVersion, 1u);
        EXPECT_EQ (seen->root, 7);
        EXPECT_EQ (seen->tempoVersion, 1u);
        EXPECT_EQ (seen->bpm, 88.0f);
    }
}

TEST (LinkAreaObject, ObjectsOthersCouldReachAreNeitherUsedNorTouched)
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
        SCOPED_TRACE (c.what);
        if (c.owner && geteuid() != 0)
        {
            // Only root can give an object away; the name and permission cases still run.
            continue;
        }
        ScopedAreaName name ("foreign");
        precreate (name.objectName, c.mode, 0, c.owner);

        LinkArea area (name.objectName);
        EXPECT_FALSE (area.isUsable());
        EXPECT_FALSE (area.writeSection (0, LinkKeyData { 1, 0, 0.5f }, 1, LinkPluginKind::key));

        const auto status = objectStatus (name.objectName);
        ASSERT_TRUE (status.has_value());
        EXPECT_EQ (status->st_size, 0) << "not sized";
        EXPECT_EQ (status->st_mode & 07777, c.mode) << "permissions left as they were";
    }
}

TEST (LinkAreaObject, ExistingObjectIsSizedBeforeUseAndNeverShrunk)
{
    // 0: created by a process that has not sized it yet. 352 and more: in use.
    for (const off_t size : { off_t { 0 }, off_t { 352 }, off_t { 4096 } })
    {
        SCOPED_TRACE (size);
        ScopedAreaName name ("sized");
        precreate (name.objectName, 0600, size);

        LinkArea area (name.objectName);
        ASSERT_TRUE (area.isUsable());
        EXPECT_TRUE (area.writeSection (3, LinkTempoData { 60.0f, 1.0f }, 1, LinkPluginKind::key));
        EXPECT_TRUE (area.readSlot (3).has_value());
        const auto status = objectStatus (name.objectName);
        ASSERT_TRUE (status.has_value());
        EXPECT_EQ (status->st_size, std::max<off_t> (size, 352));
    }
}

TEST (ProcessLinkArea, IsOpenedOnceFromTheVariable)
{
    ScopedAreaName name ("process");
    const pid_t child = forkChild ([&] {
        setenv (linkAreaVariable, name.variableValue.c_str(), 1);
        LinkArea& first = openLinkArea();
        setenv (linkAreaVariable, "off", 1); // read once: a later change does nothing
        if (&openLinkArea() != &first || ! first.isUsable())
            return 1;
        return first.writeSection (2, LinkKeyData { 5, 0, 0.7f }, 42, LinkPluginKind::key) ? 0 : 2;
    });
    ASSERT_EQ (waitChild (child, std::chrono::seconds (20)), 0);

    // The child wrote into the area named by the variable, which is private to the user.
    const auto status = objectStatus (name.objectName);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (status->st_mode & 07777, 0600u);
    LinkArea area (name.objectName);
    const auto payload = area.readSlot (2);
    ASSERT_TRUE (payload.has_value());
    EXPECT_EQ (payload->keyWriter, 42u);
    EXPECT_EQ (payload->root, 5);
}

TEST (ProcessLinkArea, OffOpensNothingAndAPathLikeValueAnAreaOfItsOwn)
{
    const std::string defaultName = *linkAreaObjectName (nullptr);
    const bool defaultExisted = objectStatus (defaultName).has_value();

    ScopedAreaName name ("unsafe");
    const std::string pathLike = "../" + name.variableValue + "/x y";
    const std::string pathLikeName = linkAreaObjectName (pathLike.c_str()).value();
    removeSharedMemory (pathLikeName);
    for (const std::string& value : { std::string ("off"), pathLike })
    {
        SCOPED_TRACE (value);
        const pid_t child = forkChild ([&] {
            setenv (linkAreaVariable, value.c_str(), 1);
            LinkArea& area = openLinkArea();
            const bool wrote = area.writeSection (0, LinkKeyData { 1, 0, 0.5f }, 1, LinkPluginKind::key);
            const bool nothing = ! area.isUsable() && ! area.readSlot (0).has_value() && ! wrote;
            return (value == "off" ? nothing : wrote && area.readSlot (0).has_value()) ? 0 : 1;
        });
        EXPECT_EQ (waitChild (child, std::chrono::seconds (20)), 0);
    }
    const auto status = objectStatus (pathLikeName);
    removeSharedMemory (pathLikeName);
    ASSERT_TRUE (status.has_value()) << "the path-like value's own area";
    EXPECT_EQ (status->st_mode & 07777, 0600u);
    EXPECT_FALSE (objectStatus (name.objectName).has_value()) << "the area of the name inside the value";
    EXPECT_EQ (objectStatus (defaultName).has_value(), defaultExisted) << "the user's real area was created";
}
