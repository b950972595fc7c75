// XML documents built from an expat parse.
//
// The parser refuses every DOCTYPE declaration, so no entity can be declared:
// nothing can pull in a file or a URL, and nothing can expand exponentially.
// Only character references and the five predefined entities are resolved.

#include "brindle/xml.h"

#include "brindle/exception.h"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Brindle {

namespace {

class StringReaderImpl final : public ObjectImpl, public virtual StringReader {
public:
   explicit StringReaderImpl(std::string text) : _text(std::move(text)) {}
   const std::string& GetText() const override { return _text; }

private:
   std::string _text;
};

} // namespace

void CreateStringReader(const std::string& text, Ref<StringReader>& out)
{
   out = new StringReaderImpl(text);
}

} // namespace Brindle

namespace Brindle::Xml {

namespace {

// Deeper nesting is refused so that walking or releasing a tree can never
// exhaust a stack, whatever a client sends.
constexpr size_t MaxDepth = 256;
// What one document may make the parser allocate: a request has a handful of
// elements, so a text of empty elements or attributes cannot cost a hundred
// times its size in nodes.
constexpr size_t MaxNodes = 10000;
constexpr size_t MaxAttributes = 1000;
// expat takes int lengths; large texts are fed in pieces of this size.
constexpr size_t FeedChunk = 1 << 20;

class DocumentImpl;
class ElementImpl;

// Every node shares the count of its document: a Ref to any node keeps the
// whole tree alive, so sibling and child links can stay plain pointers and no
// reference cycle can form. The document owns the node objects.
class NodeBase : public virtual Node {
public:
   NodeBase(DocumentImpl* document, ElementImpl* parent, size_t index)
      : _document(document), _parent(parent), _index(index) {}

   void IncRef() override;
   void DecRef() override;
   int GetRefCount() const override;

   Ref<Node> GetFirstChild() const override { return nullptr; }
   Ref<Node> GetNextSibling() const override;

   void SetIndex(size_t index) { _index = index; }

private:
   DocumentImpl* _document;
   ElementImpl* _parent;
   size_t _index;
};

class ElementImpl final : public NodeBase, public virtual ElementNode {
public:
   ElementImpl(DocumentImpl* document, ElementImpl* parent, size_t index, std::string name)
      : NodeBase(document, parent, index), _name(std::move(name)) {}

   const std::string& GetName() const override { return _name; }

   bool GetAttribute(const std::string& name, std::string& value) const override
   {
      for (const auto& [key, val] : _attributes) {
         if (key == name) {
            value = val;
            return true;
         }
      }
      return false;
   }

   Ref<Node> GetFirstChild() const override
   {
      return _children.empty() ? Ref<Node>() : Ref<Node>(_children.front());
   }

   std::string ToString() const override { return "<" + _name + ">"; }

   Ref<Node> ChildAfter(size_t index) const
   {
      return index + 1 < _children.size() ? Ref<Node>(_children[index + 1]) : Ref<Node>();
   }

   void AddAttribute(std::string name, std::string value)
   {
      _attributes.emplace_back(std::move(name), std::move(value));
   }

   size_t ChildCount() const { return _children.size(); }
   void AddChild(NodeBase* child) { _children.push_back(child); }
   bool HasElementChild() const { return _hasElementChild; }
   void SetHasElementChild() { _hasElementChild = true; }

   // Drops whitespace-only text children; the text of an indented document
   // is layout, not content, once the element holds elements.
   void DropBlankText();

private:
   std::string _name;
   std::vector<std::pair<std::string, std::string>> _attributes;
   std::vector<NodeBase*> _children;
   bool _hasElementChild = false;
};

class TextImpl final : public NodeBase, public virtual TextNode {
public:
   TextImpl(DocumentImpl* document, ElementImpl* parent, size_t index, std::string value)
      : NodeBase(document, parent, index), _value(std::move(value)) {}

   const std::string& GetValue() const override { return _value; }
   std::string ToString() const override { return _value; }

private:
   std::string _value;
};

// A comment or processing instruction: kept as a node of its own kind so a
// walker that stops at the first non-element child stops there too.
class MarkupImpl final : public NodeBase {
public:
   MarkupImpl(DocumentImpl* document, ElementImpl* parent, size_t index, std::string text)
      : NodeBase(document, parent, index), _text(std::move(text)) {}

   std::string ToString() const override { return _text; }

private:
   std::string _text;
};

class DocumentImpl final : public ObjectImpl, public virtual Document {
public:
   Ref<ElementNode> GetDocumentElement() const override { return Ref<ElementNode>(_root); }

   template <class T, class... Args>
   T* Make(Args&&... args)
   {
      auto node = std::make_unique<T>(this, std::forward<Args>(args)...);
      T* raw = node.get();
      _nodes.push_back(std::move(node));
      return raw;
   }

   void SetRoot(ElementImpl* root) { _root = root; }

private:
   std::vector<std::unique_ptr<NodeBase>> _nodes;
   ElementImpl* _root = nullptr;
};

void NodeBase::IncRef() { _document->IncRef(); }
// The document may delete this node here; nothing touches it afterwards.
void NodeBase::DecRef() { _document->DecRef(); }
int NodeBase::GetRefCount() const { return _document->GetRefCount(); }

Ref<Node> NodeBase::GetNextSibling() const
{
   return _parent ? _parent->ChildAfter(_index) : Ref<Node>();
}

bool IsBlank(const std::string& text)
{
   return std::all_of(text.begin(), text.end(),
                      [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Builds the tree from the parser's events. Text arrives from expat in
// pieces (per line, around references, per CDATA section); it is gathered
// until the next markup so each run of text becomes one node.
class DocumentHandler final : public ObjectImpl, public virtual XMLHandler {
public:
   void Begin()
   {
      _document = new DocumentImpl();
      _open.clear();
      _text.clear();
      _failure.clear();
      _nodes = 0;
      _attributes = 0;
   }

   bool Failed() const { return !_failure.empty(); }
   const std::string& GetFailure() const { return _failure; }
   void Fail(std::string reason)
   {
      if (_failure.empty()) {
         _failure = std::move(reason);
      }
   }

   Ref<DocumentImpl> Finish()
   {
      _open.clear();
      return std::exchange(_document, nullptr);
   }

   void Abandon()
   {
      _open.clear();
      _text.clear();
      _document = nullptr;
   }

   // False when the document is too deep.
   bool StartElement(const XML_Char* name, const XML_Char** attributes)
   {
      if (_open.size() >= MaxDepth) {
         Fail("elements are nested more than " + std::to_string(MaxDepth) + " levels deep");
         return false;
      }
      size_t attributeCount = 0;
      for (const XML_Char** attr = attributes; attr && attr[0] && attr[1]; attr += 2) {
         ++attributeCount;
      }
      _attributes += attributeCount;
      if (_attributes > MaxAttributes) {
         Fail("the document has more than " + std::to_string(MaxAttributes) + " attributes");
         return false;
      }
      if (!CountNode()) {
         return false;
      }
      FlushText();
      ElementImpl* parent = _open.empty() ? nullptr : _open.back();
      if (parent && !parent->HasElementChild()) {
         parent->SetHasElementChild();
         parent->DropBlankText();
      }
      ElementImpl* element = _document->Make<ElementImpl>(
         parent, parent ? parent->ChildCount() : 0, std::string(name));
      for (const XML_Char** attr = attributes; attr && attr[0] && attr[1]; attr += 2) {
         element->AddAttribute(attr[0], attr[1]);
      }
      if (parent) {
         parent->AddChild(element);
      } else {
         _document->SetRoot(element);
      }
      _open.push_back(element);
      return true;
   }

   void EndElement()
   {
      FlushText();
      if (!_open.empty()) {
         _open.pop_back();
      }
   }

   void CharacterData(const XML_Char* data, int length)
   {
      // Text outside the root element is only whitespace (expat refuses
      // anything else) and belongs to no node.
      if (!_open.empty() && length > 0) {
         _text.append(data, static_cast<size_t>(length));
      }
   }

   // False when the markup makes the document too large.
   bool Markup(std::string text)
   {
      FlushText();
      if (_open.empty()) {
         return true; // comments and instructions around the root are not content
      }
      if (!CountNode()) {
         return false;
      }
      ElementImpl* parent = _open.back();
      parent->AddChild(_document->Make<MarkupImpl>(parent, parent->ChildCount(), std::move(text)));
      return true;
   }

private:
   // Counts one more node; false (with the reason) past the bound.
   bool CountNode()
   {
      if (++_nodes > MaxNodes) {
         Fail("the document has more than " + std::to_string(MaxNodes) + " nodes");
         return false;
      }
      return true;
   }

   void FlushText()
   {
      if (_text.empty() || _open.empty()) {
         _text.clear();
         return;
      }
      ElementImpl* parent = _open.back();
      // Once an element holds elements, blank text between them is layout.
      // Text is counted with the markup that ends it; one run of text per
      // node at most, so the bound on markup bounds text nodes too.
      if (!(parent->HasElementChild() && IsBlank(_text))) {
         parent->AddChild(_document->Make<TextImpl>(parent, parent->ChildCount(), std::move(_text)));
      }
      _text.clear();
   }

   Ref<DocumentImpl> _document;
   std::vector<ElementImpl*> _open;
   std::string _text;
   std::string _failure;
   size_t _nodes = 0;
   size_t _attributes = 0;
};

void ElementImpl::DropBlankText()
{
   // Dropped nodes stay owned by the document until it goes; they are no
   // longer linked from the tree.
   std::vector<NodeBase*> kept;
   kept.reserve(_children.size());
   for (NodeBase* child : _children) {
      auto* text = dynamic_cast<TextImpl*>(child);
      if (text && IsBlank(text->GetValue())) {
         continue;
      }
      child->SetIndex(kept.size());
      kept.push_back(child);
   }
   _children = std::move(kept);
}

struct ParserFree {
   void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

class ExpatParser final : public ObjectImpl, public virtual XMLParser {
public:
   explicit ExpatParser(DocumentHandler* handler) : _handler(handler) {}

   void Parse(StringReader* reader, Ref<Object>& result) override;

private:
   Ref<DocumentHandler> _handler;
};

// What expat hands to each callback: the handler to feed, and the parser so
// a callback can stop it.
struct ParseContext {
   XML_Parser parser;
   DocumentHandler* handler;
};

ParseContext& ContextOf(void* userData) { return *static_cast<ParseContext*>(userData); }

void OnStartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
{
   ParseContext& ctx = ContextOf(userData);
   if (ctx.handler->Failed()) {
      return;
   }
   if (!ctx.handler->StartElement(name, attributes)) {
      XML_StopParser(ctx.parser, XML_FALSE);
   }
}

void OnEndElement(void* userData, const XML_Char*)
{
   ParseContext& ctx = ContextOf(userData);
   if (!ctx.handler->Failed()) {
      ctx.handler->EndElement();
   }
}

void OnCharacterData(void* userData, const XML_Char* data, int length)
{
   ParseContext& ctx = ContextOf(userData);
   if (!ctx.handler->Failed()) {
      ctx.handler->CharacterData(data, length);
   }
}

void OnComment(void* userData, const XML_Char* data)
{
   ParseContext& ctx = ContextOf(userData);
   if (!ctx.handler->Failed()) {
      if (!ctx.handler->Markup(std::string("<!--") + data + "-->")) {
         XML_StopParser(ctx.parser, XML_FALSE);
      }
   }
}

void OnProcessingInstruction(void* userData, const XML_Char* target, const XML_Char* data)
{
   ParseContext& ctx = ContextOf(userData);
   if (!ctx.handler->Failed()) {
      std::string text = std::string("<?") + target;
      if (data && *data) {
         text += ' ';
         text += data;
      }
      if (!ctx.handler->Markup(text + "?>")) {
         XML_StopParser(ctx.parser, XML_FALSE);
      }
   }
}

void OnStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
   ParseContext& ctx = ContextOf(userData);
   ctx.handler->Fail("DOCTYPE declarations are not accepted");
   XML_StopParser(ctx.parser, XML_FALSE);
}

void OnEntityDecl(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*)
{
   ParseContext& ctx = ContextOf(userData);
   ctx.handler->Fail("entity declarations are not accepted");
   XML_StopParser(ctx.parser, XML_FALSE);
}

int XMLCALL OnExternalEntityRef(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*)
{
   return XML_STATUS_ERROR; // never load anything from outside the text
}

void ExpatParser::Parse(StringReader* reader, Ref<Object>& result)
{
   result = nullptr;
   if (!reader) {
      throw Exception("XML parse error: no text to parse");
   }
   const std::string& text = reader->GetText();

   ParserPtr parser(XML_ParserCreate(nullptr));
   if (!parser) {
      throw Exception("XML parse error: out of memory creating the parser");
   }
   ParseContext ctx{parser.get(), _handler.Get()};
   XML_SetUserData(parser.get(), &ctx);
   XML_SetElementHandler(parser.get(), OnStartElement, OnEndElement);
   XML_SetCharacterDataHandler(parser.get(), OnCharacterData);
   XML_SetCommentHandler(parser.get(), OnComment);
   XML_SetProcessingInstructionHandler(parser.get(), OnProcessingInstruction);
   XML_SetStartDoctypeDeclHandler(parser.get(), OnStartDoctype);
   XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
   XML_SetExternalEntityRefHandler(parser.get(), OnExternalEntityRef);
   XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

   _handler->Begin();
   size_t offset = 0;
   XML_Status status = XML_STATUS_OK;
   do {
      const size_t piece = std::min(FeedChunk, text.size() - offset);
      const bool last = offset + piece == text.size();
      status = XML_Parse(parser.get(), text.data() + offset, static_cast<int>(piece), last);
      offset += piece;
   } while (status == XML_STATUS_OK && offset < text.size());

   if (status != XML_STATUS_OK || _handler->Failed()) {
      const XML_Error code = XML_GetErrorCode(parser.get());
      std::string reason = _handler->Failed() ? _handler->GetFailure()
                                              : std::string(XML_ErrorString(code));
      const unsigned long line = XML_GetCurrentLineNumber(parser.get());
      const unsigned long column = XML_GetCurrentColumnNumber(parser.get()) + 1;
      _handler->Abandon();
      throw Exception("XML parse error at line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": " + reason);
   }
   result = Ref<Object>(_handler->Finish().Get());
}

} // namespace

void CreateXMLDocumentHandler(Ref<XMLHandler>& out)
{
   out = new DocumentHandler();
}

void CreateXMLParser(XMLHandler* handler, Ref<XMLParser>& out)
{
   auto* documentHandler = dynamic_cast<DocumentHandler*>(handler);
   if (!documentHandler) {
      throw Exception("XML parser needs a handler made by CreateXMLDocumentHandler");
   }
   out = new ExpatParser(documentHandler);
}

} // namespace Brindle::Xml
