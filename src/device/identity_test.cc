/*
 * Checks how a device identity record is built, checked, stored and read back. The first tests
 * call the pure steps directly: normalizing, deriving or drawing identifiers, and reading locale
 * and time zone. The later ones run loadOrCreate and save on real files in a temporary directory
 * and compare error texts, file modes and contents. loadOrCreate takes the list of machine ID
 * files as an argument, so a test picks derived identifiers by passing such a file and random ones
 * by passing an empty list. Locale, time zone, umask and resource limits belong to the whole
 * process, so tests that change them do so for a limited stretch.
 */
#include "device/identity.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::device {
namespace {

namespace fs = std::filesystem;
using base::Result;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::NamesStartingWith;
using talvoro::testing::PermOf;
using talvoro::testing::ReadFile;
using talvoro::testing::ScopedEnv;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;

// Both values are already in normalized form, and they differ, so a mix-up of the two identifier
// fields fails a comparison.
constexpr const char* kID1 = "0123456789abcdef0123456789abcdef";
constexpr const char* kID2 = "fedcba9876543210fedcba9876543210";

// A fixed locale and zone for the runtime facts.
struct RuntimeEnv {
  // A blank LC_ALL lets LANG decide, which gives the language "en_US"; UTC0 gives the timezone
  // number 24.
  ScopedEnv lcAll{"LC_ALL", ""};
  ScopedEnv lang{"LANG", "en_US.UTF-8"};
  ScopedEnv tz{"TZ", "UTC0"};
  // Members are initialized before the constructor body runs, so tzset() already reads UTC0 here.
  RuntimeEnv() { tzset(); }
  ~RuntimeEnv() { tzset(); }
};

// A record that passes Normalize with its other fields left at their defaults. Tests spoil single
// fields of it to reach one particular check.
Info validInfo() {
  Info info;
  info.DevUUID = kID1;
  info.InstallDevKey = kID2;
  info.DevType = 23;
  info.NetType = 6;
  return info;
}

// Surrounding whitespace is trimmed and upper case is folded, but the length must then be exactly
// 32: the refused cases have 31 and 33 characters, a "g", a space in the middle, and nothing at
// all.
TEST(DeviceIdentity, NormalizesIdentifiers) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  for (const Case& c : {
           Case{kID1, kID1},
           Case{"0123456789ABCDEF0123456789ABCDEF", kID1},
           Case{" \t0123456789abcdef0123456789abcdef\n", kID1},
           Case{"0123456789abcdef0123456789abcde", ""},
           Case{"0123456789abcdef0123456789abcdef0", ""},
           Case{"0123456789abcdef0123456789abcdeg", ""},
           Case{"0123456789abcdef 123456789abcdef", ""},
           Case{"", ""},
       }) {
    Result<std::string> got = normalizeID(c.in);
    if (c.want.empty()) {
      EXPECT_THAT(got, HasError("must be 32 lowercase hex characters")) << c.in;
    } else {
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The first three cases spoil a later field as well as the one expected in the message, so they
// fail if the checks change places. The order is devuuid, installdevkey, devtype, nettype.
TEST(DeviceIdentity, NormalizeChecksInOrder) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer.
    void (*change)(Info&);
    const char* error;
  };
  for (const Case& c : {
           Case{"bad devuuid first",
                [](Info& i) {
                  i.DevUUID = "x";
                  i.InstallDevKey = "y";
                  i.DevType = 0;
                },
                "invalid devuuid: must be 32 lowercase hex characters"},
           Case{"bad installdevkey",
                [](Info& i) {
                  i.InstallDevKey = "y";
                  i.NetType = 0;
                },
                "invalid installdevkey: must be 32 lowercase hex characters"},
           Case{"devtype",
                [](Info& i) {
                  i.DevType = 22;
                  i.NetType = 0;
                },
                "invalid devtype: 22"},
           Case{"nettype", [](Info& i) { i.NetType = 0; }, "nettype is required"},
       }) {
    // A fresh record for each case keeps one case's damage out of the next.
    Info info = validInfo();
    c.change(info);
    Result<Info> got = Normalize(info);
    EXPECT_THAT(got, HasError(c.error)) << c.what;
  }
  // The cause stays reachable.
  Info bad = validInfo();
  bad.DevUUID = "short";
  Result<Info> got = Normalize(bad);
  ASSERT_FALSE(got.ok());
  // The outer error adds the "invalid devuuid: " prefix, while the single cause keeps the bare
  // text from normalizeID.
  ASSERT_EQ(got.error().causes().size(), 1u);
  EXPECT_EQ(got.error().causes()[0].message(), "must be 32 lowercase hex characters");

  Info mixed = validInfo();
  mixed.DevUUID = " 0123456789ABCDEF0123456789ABCDEF ";
  mixed.Language = "de";
  // A negative nettype passes, because zero is what counts as missing.
  mixed.NetType = -1;
  Result<Info> fine = Normalize(mixed);
  ASSERT_THAT(fine, IsOk());
  // Copying the input and changing one field shows that Normalize rewrites the identifier and
  // hands the rest through unchanged.
  Info want = mixed;
  want.DevUUID = kID1;
  EXPECT_EQ(*fine, want);
}

TEST(DeviceIdentity, DerivesStableIdentifiersFromTheMachineID) {
  const std::string machineID = "4c4c4544004a3510804cb2c04f383232";
  // Rebuilds the derivation by hand: prefix, purpose, "-v1:" and machine ID are joined and hashed,
  // and the first 32 of the 64 hex digits are kept. Changing any part of that input would give an
  // existing machine different identifiers once its file is gone.
  auto expected = [&](std::string_view purpose) {
    return base::Sha256Hex(std::string(TALVORO_DEVICE_ID_PREFIX) + std::string(purpose) + "-v1:" + machineID)
        .substr(0, 32);
  };
  EXPECT_EQ(std::string_view(TALVORO_DEVICE_ID_PREFIX).size(), 14u);
  EXPECT_EQ(stableMachineID("devuuid", machineID), expected("devuuid"));
  EXPECT_EQ(stableMachineID("installdevkey", machineID), expected("installdevkey"));
  // The purpose is part of the hash input, so one machine ID yields two unrelated identifiers.
  EXPECT_NE(stableMachineID("devuuid", machineID), stableMachineID("installdevkey", machineID));
  EXPECT_NE(stableMachineID("devuuid", machineID), stableMachineID("devuuid", kID1));
}

TEST(DeviceIdentity, ReadsTheFirstValidMachineID) {
  TempDir dir;
  // This path is never written, so it stands for a machine ID file that does not exist.
  const std::string missing = dir.Sub("missing");
  const std::string junk = dir.Sub("junk");
  const std::string upper = dir.Sub("upper");
  WriteFile(junk, "not a machine id\n", 0644);
  WriteFile(upper, "0123456789ABCDEF0123456789ABCDEF\n", 0644);

  // The absent file and the malformed one are both skipped, and the third is returned trimmed and
  // in lower case.
  EXPECT_EQ(readMachineID({missing, junk, upper}), std::optional<std::string>(kID1));
  // Having no usable source is an empty result and not an error, which lets the caller fall back
  // to random identifiers.
  EXPECT_EQ(readMachineID({missing, junk}), std::nullopt);
  EXPECT_EQ(readMachineID({}), std::nullopt);

  Result<IdentityIDs> derived = newIdentityIDs({missing, upper});
  ASSERT_THAT(derived, IsOk());
  // The hash is taken over the normalized machine ID, so the upper-case file gives the same result
  // as a lower-case one would.
  EXPECT_EQ(derived->DevUUID, stableMachineID("devuuid", kID1));
  EXPECT_EQ(derived->InstallDevKey, stableMachineID("installdevkey", kID1));
}

// With no sources to read, newIdentityIDs has nothing to derive from, so two calls must disagree
// with each other.
TEST(DeviceIdentity, DrawsRandomIdentifiersWithoutMachineID) {
  Result<IdentityIDs> a = newIdentityIDs({});
  Result<IdentityIDs> b = newIdentityIDs({});
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  for (const std::string& id : {a->DevUUID, a->InstallDevKey, b->DevUUID}) {
    EXPECT_THAT(normalizeID(id), IsOk());
    EXPECT_EQ(*normalizeID(id), id);  // already lower-case
  }
  EXPECT_NE(a->DevUUID, a->InstallDevKey);
  EXPECT_NE(a->DevUUID, b->DevUUID);
}

// LC_ALL wins over LANG unless it is blank after trimming. The value is then cut at its first dot,
// and plain "C" or "POSIX" becomes "en".
TEST(DeviceIdentity, TakesTheLanguageFromTheLocale) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* want;
  };
  // The comparison with "C" comes before the cut: "C.UTF-8" does not match it and ends up as "C",
  // not "en". An "@latin" modifier stays, and "pt_BR.ISO-8859-1.x" loses everything from the first
  // dot on.
  for (const Case& c : {
           Case{"", "en_US.UTF-8", "en_US"},
           Case{"POSIX", "de_DE.UTF-8", "en"},
           Case{" C ", "de_DE", "en"},
           Case{"C.UTF-8", "de_DE", "C"},
           Case{"", "", "en"},
           Case{"  ", " fr_FR ", "fr_FR"},
           Case{"sr_RS@latin", "en_US", "sr_RS@latin"},
           Case{"pt_BR.ISO-8859-1.x", "", "pt_BR"},
       }) {
    ScopedEnv lcAll("LC_ALL", c.lcAll);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(currentLanguage(), c.want) << c.lcAll << "/" << c.lang;
  }
}

// The result is 24 plus the offset east of UTC in hours, with the fraction dropped towards zero.
// For 5:30 east, 19800 / 3600 gives 5 and so 29; for 3:30 west, -12600 / 3600 gives -3 and so 21,
// where rounding down would give 20.
TEST(DeviceIdentity, CountsTimezonesInWholeHoursFromTwentyFour) {
  struct Case {
    long offset;
    int want;
  };
  for (const Case& c : {Case{0, 24}, Case{3600, 25}, Case{-5 * 3600, 19}, Case{5 * 3600 + 1800, 29},
                        Case{-(3 * 3600 + 1800), 21}, Case{14 * 3600, 38}, Case{-12 * 3600, 12}}) {
    EXPECT_EQ(androidStyleTimezoneForOffset(c.offset), c.want) << c.offset;
  }
  struct Zone {
    const char* tz;
    int want;
  };
  // POSIX zone strings count westward, so "IST-5:30" lies east of UTC and "EST5" lies west. None
  // of these zones has a daylight rule, so the results hold on any date.
  for (const Zone& z : {Zone{"UTC0", 24}, Zone{"IST-5:30", 29}, Zone{"NST3:30", 21}, Zone{"EST5", 19}}) {
    ScopedEnv tz("TZ", z.tz);
    // The C library keeps its own zone state, and tzset() makes it read the changed TZ.
    tzset();
    EXPECT_EQ(androidStyleTimezone(), z.want) << z.tz;
  }
  // The last ScopedEnv ended with its loop pass, so this reads the TZ that the process has after
  // the loop.
  tzset();
}

TEST(DeviceIdentity, BuildsTheRuntimeFacts) {
  RuntimeEnv env;
  Info info = buildRuntimeInfo("  ", kID1, kID2);
  // A version that is blank after trimming is replaced by "unknown".
  EXPECT_EQ(info.ClientVersion, "unknown");
  // The whole record is compared, so MMC, MNC, CarrierName and IMSI must stay empty too. The
  // version is expected without its surrounding space and newline.
  Info want;
  want.DevUUID = kID1;
  want.ClientVersion = "0.1.3-rc.1";
  want.OSVersion = "linux";
  want.DevType = 23;
  want.NetType = 6;
  want.Language = "en_US";
  // The value depends on the processor the test was built for, so it is asked for here and pinned
  // below for x86-64.
  want.MachineMode = std::string(machineMode());
  want.InstallDevKey = kID2;
  want.Manufactory = "linux";
  want.Timezone = 24;
  EXPECT_EQ(buildRuntimeInfo(" 0.1.3-rc.1\n", kID1, kID2), want);
#if defined(__x86_64__)
  EXPECT_EQ(machineMode(), "amd64");
#endif
}

// The text is trimmed first. Nine or more characters show the first and last four; eight or fewer
// are masked whole, since those two parts would give away a complete eight-character value.
TEST(DeviceIdentity, RedactsIdentifiersForDisplay) {
  EXPECT_EQ(RedactID(kID1), "0123...cdef");
  EXPECT_EQ(RedactID(" 123456789 "), "1234...6789");
  EXPECT_EQ(RedactID("12345678"), "****");
  EXPECT_EQ(RedactID("abc"), "****");
  EXPECT_EQ(RedactID(""), "****");
}

TEST(DeviceIdentity, DefaultPathIsInTheUserConfigDirectory) {
  {
    // With both variables set, XDG_CONFIG_HOME wins and HOME is not used.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultIdentityPath().value_or(""), "/cfg/talvoro/device.json");
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DefaultIdentityPath().value_or(""), "/home/u/.config/talvoro/device.json");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", "");
  EXPECT_THAT(DefaultIdentityPath(), HasError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  // An empty path argument asks for the default path, so the failure to find one comes back from
  // LoadOrCreate too.
  EXPECT_THAT(LoadOrCreate("", "1"), HasError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

TEST(DeviceIdentity, CreatesTheFileWithPrivateModes) {
  RuntimeEnv env;
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.Sub("config"));
  // With the mask at zero, the modes seen below are those the code asked for, not ones narrowed by
  // the caller's umask. The old mask is put back before the first ASSERT, which could leave the
  // test early.
  const mode_t oldMask = ::umask(0);
  Result<Info> created = LoadOrCreate("", "1.2.3");
  ::umask(oldMask);
  ASSERT_THAT(created, IsOk());
  const std::string path = dir.Sub("config/talvoro/device.json");
  // Neither directory existed before the call, so both were created by it.
  EXPECT_EQ(PermOf(dir.Sub("config")), 0700u);
  EXPECT_EQ(PermOf(dir.Sub("config/talvoro")), 0700u);
  EXPECT_EQ(PermOf(path), 0600u);
  // The text is compared byte for byte: two-space indent, fixed key order, no newline at the end,
  // and no keys for the empty mmc, mnc, carrierName and imsi. The identifiers come from the
  // returned record because this call uses the default machine ID sources.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"devuuid\": \"" +
                created->DevUUID +
                "\",\n"
                "  \"cliver\": \"1.2.3\",\n"
                "  \"osver\": \"linux\",\n"
                "  \"devtype\": 23,\n"
                "  \"nettype\": 6,\n"
                "  \"language\": \"en_US\",\n"
                "  \"machinemode\": \"" +
                std::string(machineMode()) +
                "\",\n"
                "  \"installdevkey\": \"" +
                created->InstallDevKey +
                "\",\n"
                "  \"manufactory\": \"linux\",\n"
                "  \"timezone\": 24\n"
                "}");
  EXPECT_THAT(Normalize(*created), IsOk());
  // Temporary files start with ".device-", and a successful save must leave none behind.
  EXPECT_TRUE(NamesStartingWith(dir.Sub("config/talvoro"), ".device-").empty());
}

TEST(DeviceIdentity, KeepsIdentifiersAcrossDeletionWithAMachineID) {
  RuntimeEnv env;
  TempDir dir;
  const std::string machineID = dir.Sub("machine-id");
  // Upper case and a newline in the source must not matter: the identifiers below are expected
  // from the lower-case form.
  WriteFile(machineID, "4C4C4544004A3510804CB2C04F383232\n", 0444);
  const std::string path = dir.Sub("talvoro/device.json");
  const std::vector<std::string> sources = {dir.Sub("absent-machine-id"), machineID};

  Result<Info> first = loadOrCreate(path, "1", sources);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->DevUUID, stableMachineID("devuuid", "4c4c4544004a3510804cb2c04f383232"));
  EXPECT_EQ(first->InstallDevKey, stableMachineID("installdevkey", "4c4c4544004a3510804cb2c04f383232"));
  EXPECT_NE(first->DevUUID, first->InstallDevKey);

  // Without the stored file, the second call has to derive the identifiers again from the same
  // machine ID.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Result<Info> again = loadOrCreate(path, "2", sources);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->DevUUID, first->DevUUID);
  EXPECT_EQ(again->InstallDevKey, first->InstallDevKey);
  // The version follows the argument of the latest call, unlike the identifiers.
  EXPECT_EQ(again->ClientVersion, "2");
}

TEST(DeviceIdentity, KeepsStoredRandomIdentifiersUntilDeleted) {
  RuntimeEnv env;
  TempDir dir;
  const std::string path = dir.Sub("device.json");
  // The empty source list forces random identifiers, so equal values on the second load can come
  // only from the file.
  Result<Info> first = loadOrCreate(path, "1", {});
  ASSERT_THAT(first, IsOk());
  Result<Info> reloaded = loadOrCreate(path, "1", {});
  ASSERT_THAT(reloaded, IsOk());
  EXPECT_EQ(reloaded->DevUUID, first->DevUUID);
  EXPECT_EQ(reloaded->InstallDevKey, first->InstallDevKey);

  // Once the file is gone nothing ties the new identifiers to the old ones, so both must change.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Result<Info> fresh = loadOrCreate(path, "1", {});
  ASSERT_THAT(fresh, IsOk());
  EXPECT_NE(fresh->DevUUID, first->DevUUID);
  EXPECT_NE(fresh->InstallDevKey, first->InstallDevKey);
}

TEST(DeviceIdentity, RebuildsEverythingButTheStoredIdentifiers) {
  RuntimeEnv env;
  TempDir dir;
  const std::string path = dir.Sub("device.json");
  // The stored devtype 0 would fail Normalize, yet the load succeeds, because just the two
  // identifiers are taken from the file. The padded upper-case devuuid is normalized on the way
  // in.
  WriteFile(path, R"({"devuuid":" 0123456789ABCDEF0123456789ABCDEF ","installdevkey":")" + std::string(kID2) +
                      R"(","devtype":0,"language":"xx","timezone":3,"imsi":"9","unknown":true})");
  Result<Info> loaded = loadOrCreate(path, "3.0", {});
  ASSERT_THAT(loaded, IsOk());
  // Equality with a freshly built record shows that the stored language, timezone and imsi were
  // all dropped.
  EXPECT_EQ(*loaded, buildRuntimeInfo("3.0", kID1, kID2));
  // The file is rewritten with the rebuilt record.
  auto doc = base::DecodeOne(ReadFile(path));
  ASSERT_THAT(doc, IsOk());
  Info onDisk;
  ASSERT_THAT(FromJson(*doc, onDisk), IsOk());
  EXPECT_EQ(onDisk, *loaded);
}

TEST(DeviceIdentity, RefusesUnsafeFilesAndLeavesThemAlone) {
  RuntimeEnv env;
  TempDir dir;
  // This content loads when the file itself is acceptable, so the refusals below come from the
  // kind of file or its mode.
  const std::string valid = R"({"devuuid":")" + std::string(kID1) + R"(","installdevkey":")" + kID2 + R"("})";
  const std::string target = dir.Sub("target.json");
  WriteFile(target, valid);

  const std::string open = dir.Sub("open.json");
  WriteFile(open, valid, 0644);
  EXPECT_THAT(loadOrCreate(open, "1", {}), HasError("device identity file has unsafe permissions: -rw-r--r--"));
  // A refused file keeps both its content and its mode; the code does not tighten the permissions
  // itself.
  EXPECT_EQ(ReadFile(open), valid);
  EXPECT_EQ(PermOf(open), 0644u);

  // Read access for the group alone is enough for a refusal.
  const std::string groupOnly = dir.Sub("group.json");
  WriteFile(groupOnly, valid, 0640);
  EXPECT_THAT(loadOrCreate(groupOnly, "1", {}), HasError("device identity file has unsafe permissions: -rw-r-----"));

  const std::string link = dir.Sub("link.json");
  // The target would be accepted under its own name, so it is the link itself that is refused, for
  // loading and for saving.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THAT(loadOrCreate(link, "1", {}), HasError("device identity file must not be a symlink"));
  EXPECT_THAT(save(link, validInfo()), HasError("device identity file must not be a symlink"));
  EXPECT_EQ(ReadFile(target), valid);

  const std::string directory = dir.Sub("dir.json");
  // Mode 0700 grants nothing to group or others, which leaves the file type as the reason for the
  // refusal.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  EXPECT_THAT(loadOrCreate(directory, "1", {}), HasError("device identity file is not regular: drwx------"));
  EXPECT_THAT(save(directory, validInfo()), HasError("device identity file is not regular: drwx------"));
  EXPECT_THAT(save(open, validInfo()), HasError("device identity file has unsafe permissions: -rw-r--r--"));
  EXPECT_TRUE(NamesStartingWith(dir.path().string(), ".device-").empty());
}

TEST(DeviceIdentity, ReadsAtMostTheFileLimit) {
  RuntimeEnv env;
  TempDir dir;
  const std::string body = R"({"devuuid":")" + std::string(kID1) + R"(","installdevkey":")" + kID2 + R"("})";
  const std::string atLimit = dir.Sub("limit.json");
  // Spaces after the JSON value are allowed, so padding brings the file to exactly 16384 bytes
  // without changing what it says.
  WriteFile(atLimit, body + std::string(kMaxIdentityFileBytes - body.size(), ' '));
  EXPECT_THAT(loadOrCreate(atLimit, "1", {}), IsOk());

  const std::string over = dir.Sub("over.json");
  // One byte more is refused, although the record itself is still complete and valid.
  const std::string overText = body + std::string(kMaxIdentityFileBytes + 1 - body.size(), ' ');
  WriteFile(over, overText);
  EXPECT_THAT(loadOrCreate(over, "1", {}), HasError("device identity file exceeds 16384 bytes"));
  EXPECT_EQ(ReadFile(over), overText);
}

// The cases are a 31-character devuuid, a missing installdevkey, which reads as empty and fails
// the same check, and a number where FromJson wants a string.
TEST(DeviceIdentity, RefusesBadStoredContent) {
  RuntimeEnv env;
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  for (const Case& c : {
           Case{R"({"devuuid":"0123456789abcdef0123456789abcde","installdevkey":")" + std::string(kID2) + R"("})",
                "stored device identity has invalid devuuid: must be 32 lowercase hex characters"},
           Case{R"({"devuuid":")" + std::string(kID1) + R"("})",
                "stored device identity has invalid installdevkey: must be 32 lowercase hex characters"},
           Case{R"({"devuuid":1})", "json: cannot unmarshal number into Info.devuuid of type string"},
       }) {
    const std::string path = dir.Sub("device.json");
    WriteFile(path, c.content);
    EXPECT_THAT(loadOrCreate(path, "1", {}), HasError(c.error)) << c.content;
    // Bad content is reported and kept, not replaced by a record with new identifiers.
    EXPECT_EQ(ReadFile(path), c.content);
  }
  const std::string path = dir.Sub("broken.json");
  WriteFile(path, "{\"devuuid\":");
  Result<Info> broken = loadOrCreate(path, "1", {});
  ASSERT_FALSE(broken.ok());
  // For text that breaks off early, just the "json: " prefix is pinned.
  EXPECT_TRUE(broken.error().message().starts_with("json: ")) << broken.error().message();
}

TEST(DeviceIdentity, SaveRefusesInvalidRecords) {
  TempDir dir;
  const std::string path = dir.Sub("sub/device.json");
  Info bad = validInfo();
  bad.NetType = 0;
  EXPECT_THAT(save(path, bad), HasError("nettype is required"));
  // The record is checked before anything touches the disk, so even the parent directory is not
  // created.
  EXPECT_FALSE(fs::exists(dir.Sub("sub")));

  // The record written is the one given, not its normalized form.
  Info upper = validInfo();
  upper.DevUUID = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_THAT(save(path, upper), IsOk());
  EXPECT_NE(ReadFile(path).find("0123456789ABCDEF0123456789ABCDEF"), std::string::npos);
}

TEST(DeviceIdentity, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  RuntimeEnv env;
  TempDir dir;
  const std::string path = dir.Sub("device.json");
  ASSERT_THAT(save(path, validInfo()), IsOk());
  // The content that must survive the failed save below.
  const std::string before = ReadFile(path);

  // Writes past 16 bytes fail with EFBIG instead of a signal.
  struct sigaction ignore {
  }, old{};
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns an
  // error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  struct rlimit small = oldLimit;
  // Lowering just the soft limit lets an ordinary process raise it again afterwards. Any record is
  // longer than 16 bytes, so the write must fail.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Info other = validInfo();
  other.ClientVersion = "a version long enough to pass the limit";
  // The result is kept and checked after limit and signal handler are restored, because a failing
  // ASSERT would otherwise leave the test with the tiny limit still in force.
  Result<void> saved = save(path, other);
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(base::IsErrno(saved.error(), EFBIG)) << saved.error().message();
  // The old content can survive only if save does not write into the existing file directly.
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_TRUE(NamesStartingWith(dir.path().string(), ".device-").empty());
}

}  // namespace
}  // namespace talvoro::device
