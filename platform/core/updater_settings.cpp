/*
 * Turns the JSON "updater" settings object into UpdaterSettings, and accepts each key in camelCase
 * or in its kebab-case form. from_json checks types as it reads. Endpoints must be a list of
 * strings that each parse as a URL. pubkey is the one required member. The optional windows object
 * supplies the install mode and installer arguments. Five boolean flags are read through a table
 * of member pointers. The first problem found is returned as an error, and no partial settings
 * come back.
 */
#include "updater_settings.h"

#include <string>

#include "url.h"

namespace kq {
namespace {

using Json = nlohmann::json;

// A member by its camelCase name or its kebab-case form.
const Json* member(const Json& object, std::string_view camel) {
  // The exact camelCase key wins, and the kebab-case form is tried only when it is absent:
  // "installMode" is tried first, then "install-mode". A name with no capitals looks up the same
  // key twice.
  if (auto it = object.find(camel); it != object.end()) return &*it;
  std::string kebab;
  for (char ch : camel) {
    if (ch >= 'A' && ch <= 'Z') {
      kebab += '-';
      // Adding 32 turns an ASCII capital into its lowercase letter, so 'M' (77) becomes 'm' (109).
      kebab += static_cast<char>(ch + 32);
    } else {
      kebab += ch;
    }
  }
  if (auto it = object.find(kebab); it != object.end()) return &*it;
  return nullptr;
}

Result<bool> read_flag(const Json& object, std::string_view camel) {
  const Json* v = member(object, camel);
  // An absent or null flag reads as false, so every flag defaults to off. Any other non-boolean
  // value, such as the string "true", is an error.
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return make_error("invalid type for `" + std::string(camel) + "`: expected a boolean");
  return v->get<bool>();
}

Result<std::vector<std::string>> read_strings(const Json& value, std::string_view name) {
  // A single string is rejected as well, and so is a list containing any non-string item; no
  // partial list is returned.
  if (!value.is_array()) return make_error("invalid type for `" + std::string(name) + "`: expected a list of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return make_error("invalid type for `" + std::string(name) + "`: expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Result<UpdaterSettings> UpdaterSettings::from_json(const Json& json) {
  if (!json.is_object()) return make_error("invalid updater settings: expected an object");
  UpdaterSettings s;
  // Each endpoint must parse as a URL. The text stored is the parser's serialization, so it is
  // lowercase in its scheme.
  if (const Json* e = member(json, "endpoints"); e && !e->is_null()) {
    KQ_TRY_ASSIGN(list, read_strings(*e, "endpoints"));
    for (const auto& text : list) {
      auto url = Url::parse(text);
      if (!url) return make_error("invalid updater endpoint `" + text + "`: " + url.error().message);
      s.endpoints.push_back(url->href());
    }
  }
  const Json* pubkey = member(json, "pubkey");
  // Unlike the optional members, a null pubkey is not treated as absent: it fails the string check
  // below.
  if (!pubkey) return make_error("missing field `pubkey`");
  if (!pubkey->is_string()) return make_error("invalid type for `pubkey`: expected a string");
  s.pubkey = pubkey->get<std::string>();

  if (const Json* w = member(json, "windows"); w && !w->is_null()) {
    if (!w->is_object()) return make_error("invalid type for `windows`: expected an object");
    if (const Json* mode = member(*w, "installMode"); mode && !mode->is_null()) {
      if (!mode->is_string()) return make_error("invalid type for `installMode`: expected a string");
      auto parsed = parse_install_mode(mode->get<std::string>());
      if (!parsed) {
        return make_error("unknown install mode `" + mode->get<std::string>() +
                          "`, expected one of `basicUi`, `quiet`, `passive`");
      }
      s.install_mode = *parsed;
    }
    // The list replaces installer_args as a whole rather than adding to it.
    if (const Json* args = member(*w, "installerArgs"); args && !args->is_null()) {
      KQ_TRY_ASSIGN(list, read_strings(*args, "installerArgs"));
      s.installer_args = std::move(list);
    }
  }

  // Member pointers let one loop read every flag. Flags are read in table order, so the first
  // invalid one is the error reported.
  struct Flag {
    std::string_view key;
    bool UpdaterSettings::*field;
  };
  static constexpr Flag flags[] = {
      {"dangerousInsecureTransportProtocol", &UpdaterSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", &UpdaterSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", &UpdaterSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", &UpdaterSettings::require_signed_version},
      {"allowDowngrades", &UpdaterSettings::allow_downgrades},
  };
  for (const auto& flag : flags) {
    KQ_TRY_ASSIGN(value, read_flag(json, flag.key));
    s.*flag.field = value;
  }
  return s;
}

}  // namespace kq
