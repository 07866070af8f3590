#include "platform/registry.h"

namespace kelvora {
namespace {

// Programs here are found through desktop entries and program folders instead.
class NoRegistry : public RegistryView {
public:
    Result<std::vector<std::string>> subkeys(RegistryRoot, const std::string&) override {
        return fail("kayıt defteri yok");
    }
    Result<std::map<std::string, std::string>> textValues(RegistryRoot, const std::string&,
                                                          const std::vector<std::string>&) override {
        return fail("kayıt defteri yok");
    }
};

}  // namespace

RegistryView& systemRegistry() {
    static NoRegistry none;
    return none;
}

}  // namespace kelvora
