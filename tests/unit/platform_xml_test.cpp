// Parsing request-sized XML documents into node trees.

#include "brindle/exception.h"
#include "brindle/xml.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Brindle;
using namespace Brindle::Xml;

namespace {

// Chains the objects a parse needs: the handler goes into the parser, the parser reads from a
// string reader, and the result comes back as a generic Object that must be downcast. Parse errors
// are not caught here and reach the caller as exceptions, which the refusal tests rely on. A
// result that is not a Document records a test failure and returns null.
Ref<Document> ParseText(const std::string& text)
{
   Ref<XMLHandler> handler;
   CreateXMLDocumentHandler(handler);
   Ref<XMLParser> parser;
   CreateXMLParser(handler.Get(), parser);
   Ref<StringReader> reader;
   CreateStringReader(text, reader);
   Ref<Object> result;
   parser->Parse(reader.Get(), result);
   // dynamic_cast yields null both for an empty result and for an Object of another type, so the
   // one check below covers both.
   auto* document = dynamic_cast<Document*>(result.Get());
   if (!document) {
      ADD_FAILURE() << "parse produced no document";
      return nullptr;
   }
   return Ref<Document>(document);
}

// A compact picture of a tree: <name>(children), 'text', or ! for any other
// node kind.
std::string Dump(const Ref<Node>& node)
{
   // Recurses once per nesting level. For "<a>one<b/>two</a>" the output is
   // "<a>('one',<b>,'two')", and an element without children prints with no parentheses, so "<b/>"
   // gives "<b>".
   if (auto* element = dynamic_cast<ElementNode*>(node.Get())) {
      std::string out = "<" + element->GetName() + ">";
      Ref<Node> child = element->GetFirstChild();
      if (child) {
         out += "(";
         // first is cleared in the increment step, so only the second and later children get a
         // leading comma.
         for (bool first = true; child; child = child->GetNextSibling(), first = false) {
            out += (first ? "" : ",") + Dump(child);
         }
         out += ")";
      }
      return out;
   }
   if (auto* text = dynamic_cast<TextNode*>(node.Get())) {
      return "'" + text->GetValue() + "'";
   }
   // Comments and processing instructions fall through to here.
   return "!";
}

// Only the root element is dumped, so markup outside it never shows. Failures become marker
// strings rather than aborting, so the parameterised test still compares two readable strings.
std::string DumpDocument(const std::string& text)
{
   Ref<Document> document = ParseText(text);
   if (!document) {
      return "(no document)";
   }
   Ref<ElementNode> root = document->GetDocumentElement();
   return root ? Dump(Ref<Node>(root)) : "(no root)";
}

// name becomes the gtest suffix and the printed parameter, xml is the input, and tree is the
// expected Dump of its root.
struct TreeCase {
   const char* name;
   std::string xml;
   std::string tree;
};

// gtest finds this overload for printing the parameter, so failures show the case name instead of
// the struct's raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class XmlTreeTest : public testing::TestWithParam<TreeCase> {};

TEST_P(XmlTreeTest, BuildsExpectedTree)
{
   EXPECT_EQ(DumpDocument(GetParam().xml), GetParam().tree) << GetParam().xml;
}

// The expected trees fix the handler's text rules. Adjacent characters, references and CDATA merge
// into one text run, and CDATA content is not decoded. Blank text beside child elements is
// dropped, but an element holding only blanks keeps them. Comments and processing instructions
// split runs and show as "!". A \r\n becomes \n. A Latin-1 byte arrives as a two-byte UTF-8
// sequence.
INSTANTIATE_TEST_SUITE_P(
   Documents, XmlTreeTest,
   testing::Values(
      TreeCase{"WorkedExample", R"(<call function="ping"><arg>hello &amp; bye</arg></call>)",
               "<call>(<arg>('hello & bye'))"},
      TreeCase{"CharacterReferences", "<a>&#65;&#x42;c</a>", "<a>('ABc')"},
      TreeCase{"MultiByteCharacterReference", "<a>&#x20AC;</a>", "<a>('\xE2\x82\xAC')"},
      TreeCase{"PredefinedEntities", "<a>&lt;&gt;&amp;&apos;&quot;</a>", "<a>('<>&'\"')"},
      TreeCase{"CdataMergedIntoRun", "<a>x<![CDATA[<y>&amp;]]>z</a>", "<a>('x<y>&amp;z')"},
      TreeCase{"SelfClosingRoot", R"(<call function="getstatus"/>)", "<call>"},
      TreeCase{"IndentedRequestKeepsArguments",
               "<call function=\"ping\">\n  <arg>x</arg>\n\t<arg>y</arg>\r\n</call>\n",
               "<call>(<arg>('x'),<arg>('y'))"},
      TreeCase{"BlankOnlyContentKept", "<call><arg> </arg></call>", "<call>(<arg>(' '))"},
      TreeCase{"BlankBeforeFirstElementDropped", "<a> \n<b/></a>", "<a>(<b>)"},
      TreeCase{"NonBlankTextAmongElementsKept", "<call><arg>x</arg>text<arg>y</arg></call>",
               "<call>(<arg>('x'),'text',<arg>('y'))"},
      TreeCase{"TextSplitByElementsIsTwoRuns", "<a>one<b/>two</a>", "<a>('one',<b>,'two')"},
      TreeCase{"ElementWithoutTextHasNoChildren", "<call><arg></arg></call>", "<call>(<arg>)"},
      TreeCase{"CommentIsOwnNode", "<call><!-- c --><arg>x</arg></call>", "<call>(!,<arg>('x'))"},
      TreeCase{"CommentEndsTextRun", "<a>x<!--c-->y</a>", "<a>('x',!,'y')"},
      TreeCase{"ProcessingInstructionIsOwnNode", "<a><?do it?><b/></a>", "<a>(!,<b>)"},
      TreeCase{"MarkupAroundRootIgnored", "<?xml version=\"1.0\"?><!--c--><a>x</a><!--d-->",
               "<a>('x')"},
      TreeCase{"LineBreaksInsideTextKept", "<a>l1\nl2\r\nl3</a>", "<a>('l1\nl2\nl3')"},
      TreeCase{"Latin1DeclaredEncoding",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", "<a>('\xC3\xA9')"}),
   [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// Input that must throw; messagePart has to appear in the exception text.
struct RefusedCase {
   const char* name;
   std::string xml;
   std::string messagePart; // expected inside the exception text
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class XmlRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(XmlRefusedTest, ThrowsException)
{
   // Besides messagePart, each refusal must name a position, hence the second check for "line ".
   // An exception of another type is not caught here and fails the test through gtest.
   try {
      ParseText(GetParam().xml);
      // Reached whenever ParseText returns normally, whether or not it produced a document.
      ADD_FAILURE() << "no exception for: " << GetParam().xml;
   } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(GetParam().messagePart), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
   }
}

// Nested(2) is "<e><e></e></e>": depth empty elements, each inside the last, with no text.
std::string Nested(int depth)
{
   std::string text;
   for (int i = 0; i < depth; ++i) {
      text += "<e>";
   }
   for (int i = 0; i < depth; ++i) {
      text += "</e>";
   }
   return text;
}

// A root holding count copies of item.
std::string Repeated(const std::string& item, int count)
{
   // The root is one node, so count single-node items make count + 1 nodes. Repeated("<arg/>",
   // 10000) has 10001 and is refused, and 9999 items make exactly 10000 and are accepted.
   std::string text = "<call function=\"ping\">";
   for (int i = 0; i < count; ++i) {
      text += item;
   }
   return text + "</call>";
}

// One element with count distinct attributes.
std::string Attributes(int count)
{
   // Attributes(2) gives <call a0="" a1=""/>. The names differ, so the duplicate-attribute check
   // cannot fire before the count limit.
   std::string text = "<call";
   for (int i = 0; i < count; ++i) {
      text += " a" + std::to_string(i) + "=\"\"";
   }
   return text + "/>";
}

// Nine levels of internal entities, each referring to the one before ten times. Expanding lol9
// would give 10^8 copies of "lol", so the parse must stop at the DOCTYPE.
const std::string BillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<call function="ping"><arg>&lol9;</arg></call>)";

// Any document type declaration is refused, even one with no internal subset, so no entity
// definition ever takes effect. The other messages come from the parser's own error text, and
// MismatchedTag must report the second line. The limits are 256 nesting levels, 10000 nodes
// counting the root, comments and instructions, and 1000 attributes summed over the whole
// document. In AttributesAcrossElements, substr(5) strips "<call", so each of 100 <arg> elements
// carries 11 attributes, 1100 in total.
INSTANTIATE_TEST_SUITE_P(
   Documents, XmlRefusedTest,
   testing::Values(
      RefusedCase{"InternalEntity",
                  "<!DOCTYPE call [<!ENTITY e \"boom\">]><call function=\"ping\"><arg>&e;</arg></call>",
                  "DOCTYPE"},
      RefusedCase{"DoctypeWithoutSubset", "<!DOCTYPE call><call function=\"ping\"/>", "DOCTYPE"},
      RefusedCase{"BillionLaughs", BillionLaughs, "DOCTYPE"},
      RefusedCase{"UndeclaredEntity", "<a>&nope;</a>", "undefined entity"},
      RefusedCase{"UnclosedTag", "<call function=\"ping\"><arg>x</arg>", "line 1"},
      RefusedCase{"MismatchedTag", "<call>\n<arg></call>", "line 2"},
      RefusedCase{"TwoRoots", "<a/><b/>", "junk after document element"},
      RefusedCase{"EmptyText", "", "no element found"},
      RefusedCase{"OnlyBlanks", "  \n ", "no element found"},
      RefusedCase{"GarbageBytes", std::string("\x01\xFF\xFE garbage \x00", 13), "line 1"},
      RefusedCase{"InvalidUtf8", "<a>\xC3\x28</a>", "invalid token"},
      RefusedCase{"DuplicateAttribute", "<a x=\"1\" x=\"2\"/>", "duplicate attribute"},
      RefusedCase{"TooDeep", Nested(257), "nested"},
      RefusedCase{"FarTooDeep", Nested(100000), "nested"},
      RefusedCase{"TooManyElements", Repeated("<arg/>", 10000), "more than 10000 nodes"},
      RefusedCase{"FloodOfEmptyElements", Repeated("<a/>", 1000000), "more than 10000 nodes"},
      RefusedCase{"TooManyComments", Repeated("<!---->", 10000), "more than 10000 nodes"},
      RefusedCase{"TooManyInstructions", Repeated("<?p?>", 10000), "more than 10000 nodes"},
      RefusedCase{"TooManyAttributes", Attributes(1001), "more than 1000 attributes"},
      RefusedCase{"AttributesAcrossElements", Repeated("<arg" + Attributes(11).substr(5), 100),
                  "more than 1000 attributes"}),
   [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// 256 is the deepest accepted nesting. The walk follows first children from the root and counts
// the root too, so the count equals the depth.
TEST(XmlParserTest, NestingUpToLimitIsAccepted)
{
   Ref<Document> document = ParseText(Nested(256));
   ASSERT_TRUE(document);
   int depth = 0;
   for (Ref<Node> node(document->GetDocumentElement()); node; node = node->GetFirstChild()) {
      ++depth;
   }
   EXPECT_EQ(depth, 256);
}

// Both documents sit exactly on a bound: 9999 children plus the root make 10000 nodes, and a0 to
// a999 make 1000 attributes.
TEST(XmlParserTest, SizeUpToTheBoundsIsAccepted)
{
   // The root and 9,999 children: exactly the node bound.
   Ref<Document> document = ParseText(Repeated("<arg/>", 9999));
   ASSERT_TRUE(document);
   int children = 0;
   for (Ref<Node> node = document->GetDocumentElement()->GetFirstChild(); node; node = node->GetNextSibling()) {
      ++children;
   }
   EXPECT_EQ(children, 9999);

   document = ParseText(Attributes(1000));
   ASSERT_TRUE(document);
   std::string value = "unset";
   // value starts as "unset", so an empty result proves GetAttribute wrote the empty attribute
   // value and did not just leave value alone.
   EXPECT_TRUE(document->GetDocumentElement()->GetAttribute("a999", value));
   EXPECT_EQ(value, "");
}

TEST(XmlParserTest, ExternalEntityNeverReadsTheFile)
{
   // mkstemp rewrites the XXXXXX in place, so path must be a writable array and afterwards holds
   // the real file name.
   char path[] = "/tmp/platform_xml_test_XXXXXX";
   const int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   const std::string secret = "secret-marker-7f3a";
   ASSERT_EQ(write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
   close(fd);
   // If the parser resolved this SYSTEM entity, the marker could show up in the text or in an
   // error message.
   const std::string xml = std::string("<!DOCTYPE call [<!ENTITY x SYSTEM \"file://") + path +
                           "\">]><call function=\"ping\"><arg>&x;</arg></call>";
   // Stays empty if nothing is thrown, and then the DOCTYPE check below fails.
   std::string message;
   try {
      ParseText(xml);
   } catch (const Exception& e) {
      message = e.what();
   }
   // The catch does not rethrow, so the file is removed whether or not the parse threw.
   unlink(path);
   EXPECT_NE(message.find("DOCTYPE"), std::string::npos) << message;
   EXPECT_EQ(message.find(secret), std::string::npos);
}

TEST(XmlParserTest, AttributeLookup)
{
   // Both quote styles appear. The single-quoted value mixes a predefined entity and a character
   // reference, and both must be decoded.
   Ref<Document> document = ParseText(R"(<call function="ping" other='x &amp; &#65;' empty=""/>)");
   ASSERT_TRUE(document);
   Ref<ElementNode> root = document->GetDocumentElement();
   ASSERT_TRUE(root);
   struct {
      const char* name;
      bool present;
      const char* value;
   } const cases[] = {
      {"function", true, "ping"}, {"other", true, "x & A"}, {"empty", true, ""},
      {"Function", false, "unchanged"}, {"missing", false, "unchanged"},
   };
   // Lookup is case-sensitive, so "Function" misses. On a miss, value must keep its old content.
   for (const auto& c : cases) {
      std::string value = "unchanged";
      EXPECT_EQ(root->GetAttribute(c.name, value), c.present) << c.name;
      EXPECT_EQ(value, c.value) << c.name;
   }
}

TEST(XmlParserTest, CommentNodeIsNeitherElementNorText)
{
   Ref<Document> document = ParseText("<call><!-- note --></call>");
   ASSERT_TRUE(document);
   Ref<Node> comment = document->GetDocumentElement()->GetFirstChild();
   ASSERT_TRUE(comment);
   EXPECT_EQ(dynamic_cast<ElementNode*>(comment.Get()), nullptr);
   EXPECT_EQ(dynamic_cast<TextNode*>(comment.Get()), nullptr);
   // ToString gives back the comment's full markup, delimiters and inner spaces included.
   EXPECT_EQ(comment->ToString(), "<!-- note -->");
   EXPECT_FALSE(comment->GetFirstChild());
   EXPECT_FALSE(comment->GetNextSibling());
}

TEST(XmlParserTest, LargeTextSpanningFeedPiecesIsOneNode)
{
   std::string value;
   // Builds at least 3u << 20 = 3,145,728 bytes, with one &amp; on every line.
   for (int i = 0; value.size() < (3u << 20); ++i) {
      value += "line " + std::to_string(i) + " &amp; more\n";
   }
   std::string expected;
   for (size_t pos = 0;;) {
      const size_t amp = value.find("&amp;", pos);
      expected.append(value, pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (amp == std::string::npos) {
         break;
      }
      expected += '&';
      pos = amp + 5;
   }
   Ref<Document> document = ParseText("<call function=\"ping\"><arg>" + value + "</arg></call>");
   ASSERT_TRUE(document);
   Ref<Node> arg = document->GetDocumentElement()->GetFirstChild();
   ASSERT_TRUE(arg);
   Ref<Node> text = arg->GetFirstChild();
   ASSERT_TRUE(text);
   auto* textNode = dynamic_cast<TextNode*>(text.Get());
   ASSERT_NE(textNode, nullptr);
   // Sizes are compared first, and the equality goes through EXPECT_TRUE, so a failure does not
   // print megabytes of text.
   EXPECT_EQ(textNode->GetValue().size(), expected.size());
   EXPECT_TRUE(textNode->GetValue() == expected);
   // A single text node must hold the whole run, however the input was split.
   EXPECT_FALSE(text->GetNextSibling());
}

// A node handed out keeps its whole tree usable after everything else that
// referred to the tree is gone.
TEST(XmlParserTest, NodeOutlivesDocumentParserAndHandler)
{
   // Declared outside the block, so once it closes this is the only reference left after the
   // document and the parser objects made inside ParseText are gone.
   Ref<Node> first;
   {
      Ref<Document> document = ParseText("<call><a>1</a><b>2</b><c>3</c></call>");
      ASSERT_TRUE(document);
      first = document->GetDocumentElement()->GetFirstChild();
   }
   ASSERT_TRUE(first);
   std::string walk;
   // Walking on from the first child needs the parent's later children to still be reachable.
   for (Ref<Node> node = first; node; node = node->GetNextSibling()) {
      walk += Dump(node);
   }
   EXPECT_EQ(walk, "<a>('1')<b>('2')<c>('3')");
}

TEST(XmlParserTest, ParserCanBeReusedAndErrorsDoNotLeakIntoNextParse)
{
   // One handler and one parser serve all three parses in turn.
   Ref<XMLHandler> handler;
   CreateXMLDocumentHandler(handler);
   Ref<XMLParser> parser;
   CreateXMLParser(handler.Get(), parser);
   const char* texts[] = {"<a>one</a>", "<a><b>broken</a>", "<x>two</x>"};
   std::vector<std::string> outcomes;
   for (const char* text : texts) {
      Ref<StringReader> reader;
      CreateStringReader(text, reader);
      Ref<Object> result;
      try {
         parser->Parse(reader.Get(), result);
         auto* document = dynamic_cast<Document*>(result.Get());
         outcomes.push_back(document ? Dump(Ref<Node>(document->GetDocumentElement())) : "none");
      } catch (const Exception&) {
         // For the malformed second text, result must stay empty; "error with result" would mean a
         // partial tree was handed out.
         outcomes.push_back(result ? "error with result" : "error");
      }
   }
   // The third parse must give its own root, with nothing carried over from the failed one.
   EXPECT_EQ(outcomes, (std::vector<std::string>{"<a>('one')", "error", "<x>('two')"}));
}

TEST(XmlParserTest, ForeignHandlerIsRefused)
{
   // Implements XMLHandler but was not made by CreateXMLDocumentHandler, so CreateXMLParser must
   // throw and leave parser empty.
   struct OtherHandler : ObjectImpl, XMLHandler {};
   Ref<XMLHandler> other(new OtherHandler());
   Ref<XMLParser> parser;
   EXPECT_THROW(CreateXMLParser(other.Get(), parser), Exception);
   EXPECT_FALSE(parser);
}

TEST(XmlParserTest, ConcurrentParsesAreIndependent)
{
   // Each DumpDocument call creates its own handler, parser and reader. Each thread writes only
   // its own slot of dumps, and join comes before the checks. The last dump must carry the
   // thread's own number and 199.
   constexpr int Threads = 4;
   std::vector<std::string> dumps(Threads);
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([t, &dumps] {
         std::string last;
         for (int i = 0; i < 200; ++i) {
            last = DumpDocument("<call function=\"f\"><arg>" + std::to_string(t) + "/" +
                                std::to_string(i) + "</arg></call>");
         }
         dumps[t] = last;
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   for (int t = 0; t < Threads; ++t) {
      EXPECT_EQ(dumps[t], "<call>(<arg>('" + std::to_string(t) + "/199'))");
   }
}

} // namespace
