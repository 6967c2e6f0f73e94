// Fuzz target for the access envelope reader and the configuration built
// from whatever it accepts: the configuration is valid JSON whose only
// inbound is the loopback SOCKS port asked for and whose proxy outbound goes
// to the envelope's server and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "xray/config.h"
#include "xray/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvoro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = xray::ParseEnvelope(text);
  if (!envelope.ok()) return 0;
  // Whatever parses has a profile and, when its format is set, the tag.
  if (!envelope->Xray) std::abort();
  if (!envelope->Format.empty() && envelope->Format != xray::kEnvelopeFormat) std::abort();
  (void)xray::EndpointHost(&*envelope);
  (void)xray::ValidateEnvelopeUsableAt(&*envelope, {}, true);
  auto config = xray::BuildClientConfig(&*envelope, 2080);
  if (!config.ok()) return 0;
  // The document is valid JSON without a raw <, > or &.
  if (config->find_first_of("<>&") != std::string::npos) std::abort();
  if (!nlohmann::json::accept(*config)) std::abort();
  auto doc = nlohmann::json::parse(*config);
  const auto& inbounds = doc.at("inbounds");
  if (inbounds.size() != 1 || inbounds[0].at("listen") != "127.0.0.1" || inbounds[0].at("port") != 2080) std::abort();
  const auto& proxy = doc.at("outbounds").at(0);
  if (proxy.at("tag") != "proxy") std::abort();
  const auto& settings = proxy.at("settings");
  const auto& server = settings.contains("vnext") ? settings.at("vnext").at(0) : settings.at("servers").at(0);
  if (server.at("address") != envelope->Xray->Server || server.at("port") != envelope->Xray->Port) std::abort();
  return 0;
}
