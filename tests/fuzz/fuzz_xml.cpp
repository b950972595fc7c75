// Fuzzes the platform XML facility: arbitrary bytes in, the whole resulting
// tree walked and checked.
#include "brindle/exception.h"
#include "brindle/object.h"
#include "brindle/xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Brindle::Ref;
using namespace Brindle::Xml;

// The facility refuses deeper nesting; a tree deeper than this means the
// limit did not hold.
constexpr size_t DepthLimit = 256;

std::string input;

[[noreturn]] void Fail(const std::string& what)
{
   std::fprintf(stderr, "\nINVARIANT BROKEN: %s\ninput (%zu bytes): %.400s\n", what.c_str(), input.size(),
                input.c_str());
   std::abort();
}

bool IsBlank(const std::string& text)
{
   for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
         return false;
      }
   }
   return true;
}

// Walks the tree without recursion and writes a canonical dump of it. Checks
// the facility's promises on the way: one node per run of text (no two text
// nodes side by side, none empty), no blank text beside element children,
// non-empty element names, bounded depth and node count.
std::string Dump(const Ref<ElementNode>& root, size_t textSize)
{
   struct Frame {
      Ref<Node> node;
      size_t depth;
   };
   std::string out;
   std::vector<Frame> stack{{Ref<Node>(root.Get()), 1}};
   size_t nodes = 0;
   while (!stack.empty()) {
      Frame frame = stack.back();
      stack.pop_back();
      if (!frame.node) {
         out += ")";
         continue;
      }
      if (++nodes > textSize + 1) {
         Fail("more nodes than input bytes");
      }
      if (frame.depth > DepthLimit) {
         Fail("tree deeper than the nesting limit");
      }
      auto* element = dynamic_cast<ElementNode*>(frame.node.Get());
      auto* text = dynamic_cast<TextNode*>(frame.node.Get());
      if (element != nullptr && text != nullptr) {
         Fail("node is both an element and a text");
      }
      if (text != nullptr) {
         if (text->GetValue().empty()) {
            Fail("empty text node");
         }
         if (text->GetFirstChild()) {
            Fail("text node with a child");
         }
         out += "T[" + std::to_string(text->GetValue().size()) + "]" + text->GetValue();
         continue;
      }
      if (element == nullptr) {
         if (frame.node->GetFirstChild()) {
            Fail("markup node with a child");
         }
         out += "M" + frame.node->ToString();
         continue;
      }
      if (element->GetName().empty()) {
         Fail("element without a name");
      }
      std::string value;
      out += "E" + element->GetName();
      // Attributes cannot be listed through the interface; ask for the ones
      // requests carry.
      for (const char* name : {"function", "name", "a"}) {
         if (element->GetAttribute(name, value)) {
            out += std::string(" @") + name + "=" + value;
         }
      }
      if (element->GetAttribute("", value)) {
         Fail("attribute with an empty name");
      }
      out += "(";

      // Children in order: push a closing marker, then the children reversed.
      std::vector<Ref<Node>> children;
      bool hasElement = false;
      bool lastWasText = false;
      for (Ref<Node> child = element->GetFirstChild(); child; child = child->GetNextSibling()) {
         if (children.size() > textSize) {
            Fail("sibling chain longer than the input (a loop?)");
         }
         const bool isText = dynamic_cast<TextNode*>(child.Get()) != nullptr;
         if (isText && lastWasText) {
            Fail("two text nodes side by side");
         }
         lastWasText = isText;
         hasElement = hasElement || dynamic_cast<ElementNode*>(child.Get()) != nullptr;
         children.push_back(child);
      }
      if (hasElement) {
         for (const auto& child : children) {
            auto* t = dynamic_cast<TextNode*>(child.Get());
            if (t != nullptr && IsBlank(t->GetValue())) {
               Fail("blank text kept beside element children");
            }
         }
      }
      stack.push_back({Ref<Node>(), 0});
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
         stack.push_back({*it, frame.depth + 1});
      }
   }
   return out;
}

// Parses text; returns false when the facility refused it with an exception.
bool Parse(XMLParser* parser, const std::string& text, Ref<Document>& document)
{
   Ref<Brindle::StringReader> reader;
   Brindle::CreateStringReader(text, reader);
   if (reader->GetText() != text) {
      Fail("string reader changed the text");
   }
   Ref<Brindle::Object> result;
   try {
      parser->Parse(reader.Get(), result);
   } catch (const Brindle::Exception& e) {
      if (std::string(e.what()).empty()) {
         Fail("parse error without a message");
      }
      return false;
   }
   document = dynamic_cast<Document*>(result.Get());
   if (result && !document) {
      Fail("parse result is not a document");
   }
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   input.assign(reinterpret_cast<const char*>(data), size);

   Ref<XMLHandler> handler;
   CreateXMLDocumentHandler(handler);
   Ref<XMLParser> parser;
   CreateXMLParser(handler.Get(), parser);

   Ref<Document> first;
   const bool parsed = Parse(parser.Get(), input, first);
   if (!parsed) {
      // A refused parse must leave the parser fit for the next text.
      const std::string good = "<call function=\"ping\"><arg>x</arg></call>";
      Ref<Document> next;
      if (!Parse(parser.Get(), good, next) || !next ||
          Dump(next->GetDocumentElement(), good.size()) != "Ecall @function=ping(Earg(T[1]x))") {
         Fail("parser unusable after a refused parse");
      }
      return 0;
   }
   if (!first) {
      return 0;
   }
   Ref<ElementNode> root = first->GetDocumentElement();
   if (!root) {
      Fail("a successful parse without a root element");
   }
   if (root->GetNextSibling()) {
      Fail("the root element has a sibling");
   }
   const std::string dump = Dump(root, input.size());

   // Parsing the same text again with the same parser gives the same tree, and
   // the first tree stays intact while the parser builds the second.
   Ref<Document> second;
   if (!Parse(parser.Get(), input, second) || !second || Dump(second->GetDocumentElement(), input.size()) != dump) {
      Fail("second parse of the same text differs");
   }

   // A node keeps its whole tree alive after everything else is released.
   Ref<Node> last = root;
   for (Ref<Node> n = root->GetFirstChild(); n; n = n->GetFirstChild()) {
      last = n;
   }
   first = nullptr;
   second = nullptr;
   root = nullptr;
   parser = nullptr;
   handler = nullptr;
   for (Ref<Node> n = last; n; n = n->GetNextSibling()) {
      if (auto* text = dynamic_cast<TextNode*>(n.Get())) {
         volatile size_t length = text->GetValue().size();
         (void)length;
      }
   }
   return 0;
}
