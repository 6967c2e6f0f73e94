// Fuzz target for the resolv.conf backup reader: no record may crash it,
// and a record it accepts is written back in a form that reads back to the
// same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_files.h"
#include "netops/resolvconf.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path =
      fuzz::writeScratch("resolv.conf.talvoro-backup", std::string_view(reinterpret_cast<const char*>(data), size));
  auto record = netops::loadResolvConfBackup(path);
  if (!record.ok() || !*record) return 0;
  check((*record)->Original.has_value());

  std::string encoded = netops::encodeResolvConfBackup(**record);
  auto back = netops::loadResolvConfBackup(fuzz::writeScratch("resolv.conf.talvoro-backup", encoded));
  check(back.ok() && *back);
  check(netops::encodeResolvConfBackup(**back) == encoded);
  check(netops::sameResolvIdentity(**back, **record));
  check((*back)->Original == (*record)->Original && (*back)->Before == (*record)->Before &&
        (*back)->After == (*record)->After && (*back)->Modified == (*record)->Modified);
  return 0;
}
