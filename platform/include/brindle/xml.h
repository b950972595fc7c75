// XML documents built from an expat parse.
#pragma once

#include "brindle/object.h"

#include <string>

namespace Brindle {

class StringReader : public virtual Object {
public:
   virtual const std::string& GetText() const = 0;
};

void CreateStringReader(const std::string& text, Ref<StringReader>& out);

} // namespace Brindle

namespace Brindle::Xml {

class Node : public virtual Object {
public:
   virtual Ref<Node> GetFirstChild() const = 0;
   virtual Ref<Node> GetNextSibling() const = 0;
};

class ElementNode : public virtual Node {
public:
   virtual const std::string& GetName() const = 0;
   virtual bool GetAttribute(const std::string& name, std::string& value) const = 0;
};

class TextNode : public virtual Node {
public:
   virtual const std::string& GetValue() const = 0;
};

class Document : public virtual Object {
public:
   // The root element, or null.
   virtual Ref<ElementNode> GetDocumentElement() const = 0;
};

// Receives parser events and builds a Document from them.
class XMLHandler : public virtual Object {};

class XMLParser : public virtual Object {
public:
   // Parses the whole text; result then holds the Document. A syntax error,
   // or any DOCTYPE declaration, raises Exception. One node per run of text;
   // whitespace-only text inside an element that also has element children is
   // dropped.
   virtual void Parse(StringReader* reader, Ref<Object>& result) = 0;
};

void CreateXMLDocumentHandler(Ref<XMLHandler>& out);
void CreateXMLParser(XMLHandler* handler, Ref<XMLParser>& out);

} // namespace Brindle::Xml
