/*
 * Reaches a component's properties through tables of getter and setter functions and turns them
 * into text and back. Saving walks the table that PublishedProperties returns and formats each
 * stored value. Loading runs a TParser over the text and hands each value to SetPropValue, which
 * checks its type before the setter runs. A component with an owner also sits in that owner's
 * list, which the constructor and destructor keep in step.
 */
#include "rtl/component.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "rtl/exceptions.h"
#include "rtl/system.h"

namespace rtl {
namespace {

// The setters take the value out with std::get, which throws std::bad_variant_access on another
// type, so SetPropValue calls Matches first. A derived class that overrides PublishedProperties
// has to include these entries in its own table, since lookups see only the span returned.
constexpr std::array<TPropInfo, 2> ComponentProperties = {{
    {"Name", "TComponentName", TTypeKind::tkString, [](const TComponent& c) -> TPropValue { return c.Name; },
     [](TComponent& c, const TPropValue& v) { c.Name = std::get<std::string>(v); }},
    {"Tag", "Integer", TTypeKind::tkInteger, [](const TComponent& c) -> TPropValue { return c.Tag; },
     [](TComponent& c, const TPropValue& v) { c.Tag = std::get<std::int32_t>(v); }},
}};

bool Matches(TTypeKind kind, const TPropValue& value) {
  switch (kind) {
    case TTypeKind::tkInteger: return std::holds_alternative<std::int32_t>(value);
    case TTypeKind::tkBoolean: return std::holds_alternative<bool>(value);
    case TTypeKind::tkString: return std::holds_alternative<std::string>(value);
    case TTypeKind::tkMethod: return false;
  }
  return false;
}

const TPropInfo& RequirePropInfo(const TComponent& component, std::string_view name) {
  const TPropInfo* info = FindPropInfo(component, name);
  if (info == nullptr) throw EPropertyError("Property " + std::string(name) + " does not exist");
  return *info;
}

// Strings are written as Pascal literals: quoted runs with '' for a quote,
// and #nn for control characters.
std::string QuoteString(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (const char c : s) {
    // Where char is signed, a byte such as 0xC3 would compare as -61 and be taken for a control
    // character, so the test uses the unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      if (quoted) out += '\'';
      quoted = false;
      out += '#' + std::to_string(byte);
    } else {
      // Quotes open only when needed: a, line feed, b gives 'a'#10'b'. A digit after a control
      // character lands inside quotes and so cannot run into its code.
      if (!quoted) out += '\'';
      quoted = true;
      out += c;
      if (c == '\'') out += '\'';
    }
  }
  if (quoted) out += '\'';
  return out.empty() ? "''" : out;
}

std::string FormatValue(const TPropValue& value) {
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  return QuoteString(std::get<std::string>(value));
}

bool IsStored(const TPropInfo& info, const TComponent& component) {
  if (info.Kind == TTypeKind::tkMethod || info.Name == "Name") return false;
  // An empty string is left out, so loading the text keeps whatever value the target already has
  // there.
  if (info.Kind == TTypeKind::tkString) return !std::get<std::string>(info.Get(component)).empty();
  return true;
}

// A cursor over the text form.
class TParser {
 public:
  explicit TParser(std::string_view text) : FText(text) {}

  bool AtEnd() {
    SkipBlanks();
    return FPos >= FText.size();
  }

  std::string_view Identifier() {
    SkipBlanks();
    const std::size_t start = FPos;
    while (FPos < FText.size() && IsIdentChar(FText[FPos], FPos == start)) ++FPos;
    if (FPos == start) Fail("identifier expected");
    return FText.substr(start, FPos - start);
  }

  void Expect(char c) {
    if (!Accept(c)) Fail(std::string("'") + c + "' expected");
  }

  bool Accept(char c) {
    SkipBlanks();
    if (FPos >= FText.size() || FText[FPos] != c) return false;
    ++FPos;
    return true;
  }

  TPropValue Value() {
    SkipBlanks();
    if (FPos >= FText.size()) Fail("value expected");
    const char c = FText[FPos];
    if (c == '\'' || c == '#') return StringLiteral();
    if (c == '-' || (c >= '0' && c <= '9')) return Integer();
    const std::string_view word = Identifier();
    if (SameText(word, "True")) return true;
    if (SameText(word, "False")) return false;
    Fail("invalid value " + std::string(word));
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw EParserError(what + " at offset " + std::to_string(FPos));
  }

 private:
  static bool IsIdentChar(char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
  }

  void SkipBlanks() {
    while (FPos < FText.size() &&
           (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' || FText[FPos] == '\n')) {
      ++FPos;
    }
  }

  std::int32_t Integer() {
    std::int32_t value = 0;
    const char* first = FText.data() + FPos;
    const auto [end, error] = std::from_chars(first, FText.data() + FText.size(), value);
    // This catches a lone minus sign and also a number outside 32 bits, such as 2147483648.
    if (error != std::errc()) Fail("invalid integer");
    FPos += static_cast<std::size_t>(end - first);
    return value;
  }

  std::string StringLiteral() {
    std::string out;
    // Runs follow each other without blanks: 'a'#10'b' passes through this loop three times and
    // yields three characters.
    while (FPos < FText.size() && (FText[FPos] == '\'' || FText[FPos] == '#')) {
      if (FText[FPos] == '#') {
        ++FPos;
        const std::int32_t code = Integer();
        if (code < 0 || code > 255) Fail("invalid character code");
        out += static_cast<char>(code);
        continue;
      }
      ++FPos;
      for (;;) {
        if (FPos >= FText.size()) Fail("unterminated string");
        if (FText[FPos] == '\'') {
          // Two quotes stand for one and the run goes on, while a single quote closes it: 'it''s'
          // reads as it's.
          if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
            out += '\'';
            FPos += 2;
            continue;
          }
          ++FPos;
          break;
        }
        out += FText[FPos++];
      }
    }
    return out;
  }

  std::string_view FText;
  std::size_t FPos = 0;
};

}  // namespace

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner != nullptr) FOwner->FComponents.push_back(this);
}

// Each child's destructor takes it off FComponents, so the loop ends once the list is empty; an
// iterator over the list would be invalidated by that. Children still owned here go last added
// first, and must have come from new.
TComponent::~TComponent() {
  while (!FComponents.empty()) delete FComponents.back();
  if (FOwner != nullptr) std::erase(FOwner->FComponents, this);
}

std::span<const TPropInfo> TComponent::PublishedProperties() const { return ComponentProperties; }

const TPropInfo* FindPropInfo(const TComponent& component, std::string_view name) {
  for (const TPropInfo& info : component.PublishedProperties()) {
    if (SameText(info.Name, name)) return &info;
  }
  return nullptr;
}

TPropValue GetPropValue(const TComponent& component, std::string_view name) {
  const TPropInfo& info = RequirePropInfo(component, name);
  return info.Get(component);
}

void SetPropValue(TComponent& component, std::string_view name, const TPropValue& value) {
  const TPropInfo& info = RequirePropInfo(component, name);
  // An event has no setter, and Matches refuses its kind as well, so this test comes first to give
  // the more exact message.
  if (info.Set == nullptr) throw EPropertyError("Property " + std::string(info.Name) + " is an event");
  if (!Matches(info.Kind, value)) throw EPropertyError("Invalid value for property " + std::string(info.Name));
  info.Set(component, value);
}

std::string SaveComponentToText(const TComponent& component) {
  std::string text = "object ";
  if (!component.Name.empty()) text += component.Name + ": ";
  text += std::string(component.ClassName()) + "\n";
  for (const TPropInfo& info : component.PublishedProperties()) {
    if (IsStored(info, component)) {
      text += "  " + std::string(info.Name) + " = " + FormatValue(info.Get(component)) + "\n";
    }
  }
  return text + "end\n";
}

void LoadComponentFromText(TComponent& component, std::string_view text) {
  TParser parser(text);
  if (!SameText(parser.Identifier(), "object")) parser.Fail("'object' expected");
  std::string_view className = parser.Identifier();
  std::string name;
  // The first word is a name only if a colon follows: "object Main: TComponent" gives Main and
  // TComponent, while "object TComponent" leaves the name empty.
  if (parser.Accept(':')) {
    name = className;
    className = parser.Identifier();
  }
  if (!SameText(className, component.ClassName())) parser.Fail("class " + std::string(className) + " expected");
  for (;;) {
    const std::string_view property = parser.Identifier();
    if (SameText(property, "end")) break;
    parser.Expect('=');
    // Values take effect as they are read, so an error further on leaves the earlier properties
    // changed.
    SetPropValue(component, property, parser.Value());
  }
  if (!parser.AtEnd()) parser.Fail("end of text expected");
  // The header has the last word on the name: it replaces one set by a Name line, and clears it if
  // the header gave none.
  component.Name = std::move(name);
}

}  // namespace rtl
