/*
 * Turns the player configuration and a maintenance plan into one or two checked lanes. The plan
 * must repeat four values of the configuration exactly before its lanes are read. Server URL and
 * stream ID are then brought to one spelling, because the binding built from them is later
 * compared as a whole with the copy stored in the vault. A failed check throws, so a caller gets
 * the full list of lanes or none.
 */
#include "SorvantiStartup/MaintenancePlan.h"

#include <algorithm>

#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

namespace {

bool isIdentity(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool isHostByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::string httpsOrigin(const std::string& url) {
    auto refuse = [] { return Failure("https_origin_required"); };
    for (char c : url) {
        if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) <= 0x20) throw refuse();
    }
    const std::string prefix = "https://";
    // The comparison is case-sensitive: an upper-case scheme is refused, although the result is
    // lower-cased at the end.
    if (url.rfind(prefix, 0) != 0) throw refuse();
    std::string rest = url.substr(prefix.size());
    if (rest.find_first_of("?#") != std::string::npos) throw refuse();
    std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr takes the whole rest as the authority.
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (!path.empty() && path != "/") throw refuse();
    if (authority.find('@') != std::string::npos) throw refuse();
    std::string host = authority;
    std::string port;
    std::size_t bracketEnd = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    // A colon inside brackets belongs to the address. In "[::1]:8443" the last colon follows the
    // bracket, so the port is 8443; in "[::1]" it comes before the bracket and there is no port.
    if (colon != std::string::npos && (bracketEnd == std::string::npos || colon > bracketEnd)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // At most five digits keep stoi from overflowing; "99999" gets through here and fails the
        // range check.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw refuse();
        }
        int number = std::stoi(port);
        if (number < 1 || number > 65535) throw refuse();
    }
    if (host.empty()) throw refuse();
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) throw refuse();
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(isHostByte(c) || c == ':')) throw refuse();
        }
    } else if (!std::all_of(host.begin(), host.end(), isHostByte)) {
        throw refuse();
    }
    // Only case and one trailing slash are evened out. An explicit port 443 stays, so the same
    // server with and without it gives two different origins.
    std::string normalised = url;
    if (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
    return text::asciiLowercased(normalised);
}

std::string identifier(const J& value) {
    const std::string& text = stringOf(&value);
    if (text.size() != 36) throw Failure("invalid_uuid");
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Positions 8, 13, 18 and 23 must hold hyphens and the other 32 hex digits; the version
        // and variant digits are not checked.
        if (hyphen ? c != '-' : !hex) throw Failure("invalid_uuid");
    }
    return text;
}

J configuration(const std::string& path) {
    J document = J::parse(readFile(path, maintenanceDocumentBudget));
    if (!document.isObject()) throw Failure("json_object");
    if (!isSchemaOne(document.find("schemaVersion"))) throw Failure("configuration_schema");
    for (const char* key : {"hotelID", "deviceID"}) {
        if (!isIdentity(stringOf(document.find(key)))) throw Failure("configuration_identity");
    }
    canonical(stringOf(document.find("root")));
    return document;
}

std::vector<Lane> planLanes(const std::string& planPath, const J& configuration) {
    J plan = J::parse(readFile(planPath, maintenanceDocumentBudget));
    if (!plan.isObject()) throw Failure("json_object");
    if (!plan.hasExactKeys({"schemaVersion", "root", "hotelID", "deviceID", "serverURL", "lanes"})) {
        throw Failure("json_keys");
    }
    if (!isSchemaOne(plan.find("schemaVersion"))) throw Failure("plan_identity");
    for (const char* key : {"root", "hotelID", "deviceID", "serverURL"}) {
        const J* configured = configuration.find(key);
        // A key the configuration lacks counts as null, so a plan that gives it a value is
        // refused. The texts are compared as written, before the URL is normalised.
        if (*plan.find(key) != (configured ? *configured : J::null())) throw Failure("plan_identity");
    }
    std::string origin = httpsOrigin(stringOf(plan.find("serverURL")));
    const std::string& root = stringOf(plan.find("root"));
    canonical(root);
    const J::Array* elements = plan.find("lanes")->asArray();
    if (!elements) throw Failure("json_array");
    // Two is the most that can pass: there are two lane names, and neither may repeat.
    if (elements->empty() || elements->size() > 2) throw Failure("lane_budget");

    J identity = J::object({{"hotelID", *plan.find("hotelID")}, {"deviceID", *plan.find("deviceID")}});
    std::vector<Lane> lanes;
    for (const J& element : *elements) {
        if (!element.isObject()) throw Failure("json_object");
        if (!element.hasExactKeys({"lane", "streamID", "vault"})) throw Failure("json_keys");
        const std::string& name = stringOf(element.find("lane"));
        std::string streamID = text::asciiLowercased(identifier(*element.find("streamID")));
        const std::string& vault = stringOf(element.find("vault"));
        canonical(vault);
        bool repeated = std::any_of(lanes.begin(), lanes.end(),
                                    [&](const Lane& lane) { return lane.name == name || lane.vault == vault; });
        // Vault and root may not contain each other. The added slash limits the match to whole
        // path components: with root "/data/p", the vaults "/data" and "/data/p/x" are refused but
        // "/data/p2" passes. These text comparisons rely on both paths being canonical.
        if ((name != "song" && name != "chime") || repeated || vault == root || root.rfind(vault + "/", 0) == 0 ||
            vault.rfind(root + "/", 0) == 0) {
            throw Failure("lane_identity");
        }
        std::string journal = root + (name == "song" ? "/journal" : "/chime-journal");
        canonical(journal);
        // Holds the normalised origin and the lower-cased stream ID, so a plan that differs only
        // in their letter case or a trailing slash still matches the stored progress.
        J binding = J::object({{"serverURL", J::string(origin)},
                               {"hotelID", *plan.find("hotelID")},
                               {"deviceID", *plan.find("deviceID")},
                               {"streamID", J::string(streamID)},
                               {"lane", J::string(name)}});
        lanes.push_back(Lane{name, journal, vault, std::move(binding), identity});
    }
    return lanes;
}

}  // namespace sorvanti
