#pragma once
// Creative cards (repo.creative_cards()): the ten built-in system variants and the operator's
// saved cards, with the one-time seeding of the default saved card. Task groups copy a card's
// name and text when they are created, so editing or deleting a card never changes earlier work.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct CreativeCardCreate;
}

inline constexpr std::string_view MESSAGE_CREATIVE_CARD_NOT_FOUND = "创意卡不存在";
inline constexpr std::string_view MESSAGE_CREATIVE_CARD_NAME_TAKEN = "已存在同名创意卡";

// Built-in answers `index`, `name`, `brief` in index order; needs no store.
nlohmann::ordered_json list_system_creative_cards();

class CreativeCardFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // Card answers `id`, `name`, `creative_brief`, `created_at`, `updated_at`: most recently
  // updated first, then by name.
  nlohmann::ordered_json list_creative_cards() const;
  // ValidationError "已存在同名创意卡" for a name another card has.
  nlohmann::ordered_json create_creative_card(const schemas::CreativeCardCreate& request) const;
  // NotFoundError "创意卡不存在".
  nlohmann::ordered_json get_creative_card(std::string_view card_id) const;
  // NotFoundError "创意卡不存在"; ValidationError "已存在同名创意卡".
  nlohmann::ordered_json update_creative_card(std::string_view card_id,
                                              const schemas::CreativeCardCreate& request) const;
  // NotFoundError "创意卡不存在". Cards in use are deleted all the same.
  void delete_creative_card(std::string_view card_id) const;
  // Inserts the default card once per store (unless a card already has its name) and writes the
  // seeding marker; true when it inserted. A default card deleted later is never restored.
  bool ensure_default_creative_card() const;
};

}  // namespace korv
