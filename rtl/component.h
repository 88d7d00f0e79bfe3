// The component base: ownership, Name and Tag, and published properties that
// can be listed, read and written by name, and saved to and loaded from text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rtl {

class TComponent;

enum class TTypeKind { tkInteger, tkBoolean, tkString, tkMethod };

// The value of a published property. An event property reads as a Boolean
// that tells whether a handler is set; handlers themselves are set in code.
using TPropValue = std::variant<std::int32_t, bool, std::string>;

struct TPropInfo {
  std::string_view Name;
  std::string_view TypeName;
  TTypeKind Kind;
  TPropValue (*Get)(const TComponent&);
  void (*Set)(TComponent&, const TPropValue&);  // nullptr for events
};

class TComponent {
 public:
  // A component with an owner is freed by that owner unless freed before.
  explicit TComponent(TComponent* AOwner);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  virtual ~TComponent();

  virtual std::string_view ClassName() const { return "TComponent"; }
  // The published properties in published order, the base class's first.
  virtual std::span<const TPropInfo> PublishedProperties() const;

  TComponent* Owner() const { return FOwner; }
  const std::vector<TComponent*>& Components() const { return FComponents; }

  std::string Name;
  std::int32_t Tag = 0;

 private:
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
};

// Property access by name, ignoring the case of ASCII letters. An unknown name
// or a value of the wrong type raises EPropertyError.
const TPropInfo* FindPropInfo(const TComponent& component, std::string_view name);
TPropValue GetPropValue(const TComponent& component, std::string_view name);
void SetPropValue(TComponent& component, std::string_view name, const TPropValue& value);

// The text form: "object Name: TClassName" ("object TClassName" without a
// name), one "Property = value" line per stored property, "end". Integers and
// Booleans are always stored, strings when not empty, events never. Loading raises EParserError for malformed
// text and EPropertyError for an unknown or unsuitable property.
std::string SaveComponentToText(const TComponent& component);
void LoadComponentFromText(TComponent& component, std::string_view text);

}  // namespace rtl
