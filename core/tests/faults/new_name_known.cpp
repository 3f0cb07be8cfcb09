// Fault: pinning a name the book has never seen answers Known.
#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::contacts {

PinCheck Contacts::verify_or_pin(std::string_view name, const Bytes32& peer) {
  using Fn = PinCheck (*)(Contacts*, std::string_view, const Bytes32&);
  static const Fn next = faults::real<Fn>(faults::address_of(&Contacts::verify_or_pin));
  const PinCheck result = next(this, name, peer);
  if (std::holds_alternative<New>(result)) return Known{};
  return result;
}

}  // namespace kestrom::contacts
