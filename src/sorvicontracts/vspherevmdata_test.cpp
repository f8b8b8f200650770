/*
 * Checks the stored form of a VM record and the reader behind Unmarshal. Marshal writes a gzip
 * header followed by flushed deflate data holding one XML document, and Unmarshal must read that
 * form, plain XML and complete gzip streams into the same record. Reference parses the same text
 * with pugixml and maps it the same way. Most tests compare the reader's tree against it,
 * including on thousands of randomly damaged inputs. Other tests pin the failure rules: a failed
 * Unmarshal or Parse leaves no partial state, entities are not expanded, and decompressed size and
 * nesting depth are capped.
 */
#include "sorvicontracts/vspherevmdata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <pugixml.hpp>


namespace kavet::sorvicontracts {
namespace {

// Builds an element with a name and text but no attributes or children, the shape of most fields
// in Sample.
XMLElement Leaf(std::string name, std::string text) {
  XMLElement e;
  e.Name = std::move(name);
  e.Text = std::move(text);
  return e;
}

// One record that reaches every escaping case the writer must handle. It has markup characters,
// both quote kinds, tab, newline and carriage return in text, and non-ASCII bytes. It also has a
// blank text that must survive the round trip, an empty element, an ampersand in InventoryPath,
// and two Performance entries that differ only in their sample value (100 and 101).
VSphereVMData Sample() {
  VSphereVMData d;
  XMLElement vm;
  vm.Name = "VMInfo";
  XMLElement self = Leaf(vmxml::kSelf, "vm-42");
  self.Attrs = {{vmxml::kRefType, "VirtualMachine"}};
  vm.Children.push_back(self);
  vm.Children.push_back(Leaf(vmxml::kName, "web <01> & \"quotes\" 'single'\ttab\nline\r\xc3\xa9"));
  XMLElement config;
  config.Name = vmxml::kConfig;
  config.Attrs = {{vmxml::kXSIType, "VirtualMachineConfigInfo"}};
  config.Children.push_back(Leaf(vmxml::kUUID, "4211-abcd"));
  config.Children.push_back(Leaf(vmxml::kMemoryMB, "8192"));
  config.Children.push_back(Leaf("annotation", " "));  // blank text is kept
  // An empty text must come back as an element with no text; it is written as separate start and
  // end tags, checked below.
  config.Children.push_back(Leaf("empty", ""));
  vm.Children.push_back(config);
  d.VMInfo = vm;
  d.InventoryPath = "/DC1/vm/prod & test";
  for (int i = 0; i < 2; ++i) {
    XMLElement p;
    p.Name = "Performance";
    p.Attrs = {{"xsi:type", "PerfEntityMetric"}};
    XMLElement entity = Leaf(vmxml::kEntity, "vm-42");
    entity.Attrs = {{vmxml::kRefType, "VirtualMachine"}};
    p.Children.push_back(entity);
    XMLElement series;
    series.Name = vmxml::kSeries;
    series.Children.push_back(Leaf(vmxml::kCounterName, "cpu.usage.average"));
    series.Children.push_back(Leaf(vmxml::kInstance, ""));
    series.Children.push_back(Leaf(vmxml::kSample, std::to_string(100 + i)));
    p.Children.push_back(series);
    d.Performance.push_back(p);
  }
  return d;
}

// Copies the characters as raw bytes, for feeding plain XML straight to Unmarshal.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What the general XML parser makes of a document, converted the plain way: the reference that
// the reader's own pass over the text must agree with.
void ReferenceFill(const pugi::xml_node& node, XMLElement& e) {
  e.Name = node.name();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    e.Attrs.push_back({a.name(), a.value()});
  }
  // Text gathers every text and CDATA child in order and skips comments and processing
  // instructions, so "a<!--x-->b" gives "ab". Element children keep document order.
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) e.Text += c.value();
    if (c.type() == pugi::node_element) ReferenceFill(c, e.Children.emplace_back());
  }
}

// Returns nullopt when pugixml rejects the text or finds no root element, the cases where the
// reader must also fail. parse_ws_pcdata_single keeps whitespace-only text only when it is an
// element's sole child, and parse_eol turns CR LF and lone CR into LF.
std::optional<VSphereVMData> Reference(const std::string& xml) {
  pugi::xml_document doc;
  const unsigned options =
      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;
  if (!doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8) ||
      !doc.document_element()) {
    return std::nullopt;
  }
  VSphereVMData out;
  // Only direct children of the root are mapped, matched by the local name after any prefix; the
  // root's own name is never looked at. A later VMInfo or InventoryPath replaces an earlier one,
  // while each Performance appends.
  for (pugi::xml_node c : doc.document_element().children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = c.name();
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    XMLElement e;
    if (name == "VMInfo") {
      ReferenceFill(c, e);
      out.VMInfo = std::move(e);
    } else if (name == "InventoryPath") {
      ReferenceFill(c, e);
      // InventoryPath keeps only the gathered text; its attributes and child elements are dropped.
      out.InventoryPath = std::move(e.Text);
    } else if (name == "Performance") {
      ReferenceFill(c, out.Performance.emplace_back());
    }
  }
  return out;
}

// A complete gzip stream (final block and trailer) as a standard gzip writer makes it.
Bytes GzipComplete(std::string_view text) {
  z_stream zs{};
  // 16 + 15 asks zlib for a gzip wrapper around a 32 KiB window, so the result carries the final
  // block and the CRC and length trailer that Marshal's payload lacks.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus a margin leaves room for one Z_FINISH call to write everything, which is why
  // Z_STREAM_END is expected rather than Z_OK.
  Bytes out(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(VSphereVMDataTest, MarshalLayoutAndRoundTrip) {
  const VSphereVMData d = Sample();
  auto bytes = d.Marshal();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // The ten-byte header Marshal must write, compared byte for byte; 14 is that header plus the
  // four-byte tail checked next.
  const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  ASSERT_GT(bytes->size(), 14u);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 10), header);
  // These four bytes end the empty stored block zlib emits on a sync flush, showing the data stops
  // at a flush point.
  EXPECT_EQ(Bytes(bytes->end() - 4, bytes->end()), (Bytes{0x00, 0x00, 0xff, 0xff}));

  // Inflating the raw deflate data yields the whole XML and then reports a missing end: the
  // payload has no final block and no trailer.
  z_stream zs{};
  // Negative window bits read raw deflate data, so the header is skipped by hand by starting at
  // offset 10.
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  // 64 KiB of output space holds the whole sample XML; the string is cut to total_out afterwards.
  std::string xml(1 << 16, '\0');
  zs.next_in = bytes->data() + 10;
  zs.avail_in = static_cast<uInt>(bytes->size() - 10);
  zs.next_out = reinterpret_cast<Bytef*>(xml.data());
  zs.avail_out = static_cast<uInt>(xml.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_BUF_ERROR);  // not Z_STREAM_END
  xml.resize(zs.total_out);
  inflateEnd(&zs);
  // rfind at position 0 tests for a prefix: the document must begin with the root and VMInfo, with
  // no declaration or whitespace before them.
  EXPECT_EQ(xml.rfind("<VSphereVMData><VMInfo><self type=\"VirtualMachine\">vm-42</self>", 0), 0u)
      << xml;
  // Text uses numeric references for both quotes, tab, newline and carriage return, and named ones
  // for <, > and &. Non-ASCII bytes are written as they are.
  EXPECT_NE(xml.find("<name>web &lt;01&gt; &amp; &#34;quotes&#34; &#39;single&#39;&#x9;tab&#xA;"
                     "line&#xD;\xc3\xa9</name>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<config xsi:type=\"VirtualMachineConfigInfo\"><uuid>4211-abcd</uuid>"),
            std::string::npos);
  // An empty element is written as a start tag and an end tag, not in self-closing form.
  EXPECT_NE(xml.find("<empty></empty>"), std::string::npos);
  // The top-level parts come in the order VMInfo, InventoryPath, then each Performance in turn.
  // The series element appears here under its written name, value.
  EXPECT_NE(xml.find("</VMInfo><InventoryPath>/DC1/vm/prod &amp; test</InventoryPath>"
                     "<Performance xsi:type=\"PerfEntityMetric\"><entity type=\"VirtualMachine\">"
                     "vm-42</entity><value><name>cpu.usage.average</name><instance></instance>"
                     "<value>100</value></value></Performance>"),
            std::string::npos);
  // 16 is the length of the closing root tag, so nothing may follow it.
  EXPECT_EQ(xml.substr(xml.size() - 16), "</VSphereVMData>");

  VSphereVMData back;
  ASSERT_TRUE(back.Unmarshal(*bytes).has_value());
  // Equality covers the blank annotation text and the empty element, so both survive the round
  // trip unchanged.
  EXPECT_EQ(back, d);

  // The same XML as plain text and as a complete gzip stream reads the same.
  VSphereVMData plain, complete;
  // The inflated XML itself must read to the same record, and so must a gzip stream with a final
  // block and trailer.
  ASSERT_TRUE(plain.Unmarshal(ToBytes(xml)).has_value());
  EXPECT_EQ(plain, d);
  ASSERT_TRUE(complete.Unmarshal(GzipComplete(xml)).has_value());
  EXPECT_EQ(complete, d);
}

// An empty record still marshals. Reading it into a filled record clears every field instead of
// merging.
TEST(VSphereVMDataTest, EmptyRecord) {
  VSphereVMData d;
  auto bytes = d.Marshal();
  ASSERT_TRUE(bytes.has_value());
  VSphereVMData back = Sample();
  ASSERT_TRUE(back.Unmarshal(*bytes).has_value());
  EXPECT_FALSE(back.VMInfo.has_value());
  EXPECT_TRUE(back.InventoryPath.empty());
  EXPECT_TRUE(back.Performance.empty());
}

TEST(VSphereVMDataTest, ReadsForeignForms) {
  // Any root name, namespace prefixes, a declaration, comments, unknown elements ignored.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!-- stored -->\n"
      "<Data xmlns:vim=\"urn:vim25\"><vim:VMInfo><name>a</name></vim:VMInfo>"
      "<Other>x</Other><InventoryPath>/p<![CDATA[<q>]]></InventoryPath>"
      "<InventoryPath>/last</InventoryPath></Data>";
  VSphereVMData d;
  ASSERT_TRUE(d.Unmarshal(ToBytes(xml)).has_value());
  ASSERT_TRUE(d.VMInfo.has_value());
  // The prefix stays in the stored name even though matching ignores it.
  EXPECT_EQ(d.VMInfo->Name, "vim:VMInfo");
  ASSERT_NE(d.VMInfo->Child("name"), nullptr);
  EXPECT_EQ(d.VMInfo->Child("name")->Text, "a");
  // With two InventoryPath elements the last one wins, so the first one, with its CDATA, is
  // discarded.
  EXPECT_EQ(d.InventoryPath, "/last");

  VSphereVMData cdata;
  ASSERT_TRUE(cdata.Unmarshal(ToBytes("<R><InventoryPath>/p<![CDATA[<q>]]></InventoryPath></R>"))
                  .has_value());
  // CDATA content is joined to the surrounding text without being read as markup.
  EXPECT_EQ(cdata.InventoryPath, "/p<q>");
}

TEST(VSphereVMDataTest, Failures) {
  struct Case {
    const char* what;
    Bytes data;
  };
  // Half of a valid payload: the header is whole but the deflate data stops partway.
  Bytes truncated_gzip = *Sample().Marshal();
  truncated_gzip.resize(truncated_gzip.size() / 2);
  Bytes corrupt = *Sample().Marshal();
  // Flipping every seventh byte from offset 12 leaves the ten-byte header intact, so only the
  // compressed data is damaged.
  for (size_t i = 12; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5a;
  const Case cases[] = {
      {"empty", {}},
      {"not xml", ToBytes("{\"json\":true}")},
      {"unclosed", ToBytes("<VSphereVMData><VMInfo>")},
      {"gzip cut in the middle", truncated_gzip},
      {"gzip damaged", corrupt},
  };
  for (const Case& c : cases) {
    // Each case starts from a filled record, so any partial write on failure shows up as a
    // difference from Sample.
    VSphereVMData d = Sample();
    Status st = d.Unmarshal(c.data);
    EXPECT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(d, Sample()) << c.what;  // untouched on failure
  }

  // An element name holding a space cannot be written as XML, so Marshal must return an error
  // instead of a document.
  VSphereVMData bad;
  bad.VMInfo = XMLElement{};
  bad.VMInfo->Children.push_back(Leaf("has space", "x"));
  EXPECT_FALSE(bad.Marshal().has_value());
}

// Nine levels of entities, each holding ten references to the level below, would expand lol9 to
// 10^9 copies of "lol", about 3 GB. An external entity is declared too. The read must still
// succeed and yield short text.
TEST(VSphereVMDataTest, EntitiesAreNotExpanded) {
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    xml += "<!ENTITY lol" + std::to_string(i) + " \"";
    const std::string ref = "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    for (int k = 0; k < 10; ++k) xml += ref;
    xml += "\">";
  }
  xml += "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
         "<VSphereVMData><InventoryPath>&lol9;&ext;&amp;</InventoryPath></VSphereVMData>";
  VSphereVMData d;
  ASSERT_TRUE(d.Unmarshal(ToBytes(xml)).has_value());
  // Fewer than 32 characters shows that neither declared entity was expanded.
  EXPECT_LT(d.InventoryPath.size(), 32u) << d.InventoryPath.substr(0, 64);
  EXPECT_EQ(d.InventoryPath.find("root:"), std::string::npos);
}

TEST(VSphereVMDataTest, LimitsDecompressedSizeAndDepth) {
  // A small gzip stream that inflates beyond the limit: one fully flushed block of 1 MiB
  // repeated (each block stands alone after a full flush).
  std::string chunk(size_t{1} << 20, 'a');
  Bytes block(chunk.size());
  z_stream zs{};
  // Level 1, raw deflate (-15) and memory level 9, so a mebibyte of one repeated byte compresses
  // to a small block.
  ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_in = static_cast<uInt>(chunk.size());
  zs.next_out = block.data();
  zs.avail_out = static_cast<uInt>(block.size());
  // Z_FULL_FLUSH ends the block on a byte boundary and resets the history, so each copy decodes on
  // its own after the one before. With no final block, the copies form one long unfinished stream.
  ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
  block.resize(block.size() - zs.avail_out);
  deflateEnd(&zs);
  Bytes out = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  // One more copy than fits in the limit in whole mebibytes, so the inflated size passes
  // kMaxVSphereVMDataXMLBytes.
  for (size_t i = 0; i < kMaxVSphereVMDataXMLBytes / chunk.size() + 1; ++i) {
    out.insert(out.end(), block.begin(), block.end());
  }
  // The compressed input stays under 1 MiB, so the failure must come from the inflated size.
  ASSERT_LT(out.size(), size_t{1} << 20);
  VSphereVMData d;
  Status st = d.Unmarshal(out);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("exceeds"), std::string::npos) << st.error().Message();

  std::string deep = "<VSphereVMData><VMInfo>";
  // Nests ten levels past kMaxVSphereVMDataXMLDepth inside VMInfo, balanced so the document is
  // otherwise well formed.
  for (int i = 0; i < kMaxVSphereVMDataXMLDepth + 10; ++i) deep += "<a>";
  for (int i = 0; i < kMaxVSphereVMDataXMLDepth + 10; ++i) deep += "</a>";
  deep += "</VMInfo></VSphereVMData>";
  EXPECT_FALSE(d.Unmarshal(ToBytes(deep)).has_value());
}

TEST(VSphereVMDataTest, TreeAgreesWithTheGeneralParser) {
  // Plain shapes the reader takes in one pass, and the rarer ones it leaves to the general
  // parser; either way the tree is the same.
  const std::string docs[] = {
      "<R><VMInfo a='1' b=\"2\"><x>t</x><y/><z></z></VMInfo></R>",
      // Blank text counts only as an element's sole content.
      "<R><VMInfo><a> </a><b> <c/></b><d><c/> </d><e>\n\t</e><f> <!--c--> </f>"
      "<g><![CDATA[]]> </g><h>x<!--c-->  </h><i>  x  </i><j><!--c--> </j></VMInfo></R>",
      "<R><InventoryPath>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#xe9;&#x1F600;"
      "&#128512;</InventoryPath></R>",
      "<R><VMInfo k=\"&amp;&#9;\tx\ny\" l='a\"b' m = \"1\"  n='&lt;'/></R>",
      "<R><InventoryPath>a<![CDATA[<b>&amp;]]>c<!-- - -->d</InventoryPath></R>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- x -->\n<R>\n  <VMInfo>\n"
      "    <name>a</name>\n  </VMInfo>\n</R>\n<!-- after -->\n",
      "<R><VMInfo><a>1</a ></VMInfo\n></R>",
      "<v:R xmlns:v='urn:x'><v:VMInfo><v:name>a</v:name></v:VMInfo><v:Performance/>"
      "<Performance><value>1</value></Performance><Other><deep>x</deep></Other></v:R>",
      "<R><VMInfo><\xc3\xa9 \xc3\xa8='\xe2\x82\xac'>x</\xc3\xa9><a.b-c_d:e>1</a.b-c_d:e>"
      "</VMInfo></R>",
      "<R>root text<InventoryPath>a</InventoryPath>more</R>",
      // Left to the general parser.
      "<R><InventoryPath>&foo; &#xZZ; &#0; &#XE9; &#; &amp x</InventoryPath></R>",
      "<R>\r\n<InventoryPath>a\r\nb\rc</InventoryPath><VMInfo a='x\r\ny'/></R>",
      "<R><InventoryPath>a</InventoryPath></R><S><InventoryPath>b</InventoryPath></S>",
      "<R><InventoryPath>a</InventoryPath></R>junk",
      "<R><?pi x?><InventoryPath>a</InventoryPath></R>",
      "<!DOCTYPE R><R><InventoryPath>a</InventoryPath></R>",
      "\xef\xbb\xbf<R><InventoryPath>a</InventoryPath></R>",
      "<R><VMInfo a='1' a='2'/></R>",
      "<R><VMInfo a='<'/></R>",
      // Not XML.
      "<R><VMInfo></R>",
      "<R><VMInfo a=1/></R>",
      "<R><VMInfo a='1'b='2'/></R>",
      "<R><VMInfo>",
      "<R><InventoryPath>a</InventoryPath></R><",
      "  ",
  };
  // Reference decides for each document whether it is XML. The reader must agree on acceptance,
  // and when it rejects, its message must begin with "XML syntax error".
  for (const std::string& xml : docs) {
    const std::optional<VSphereVMData> want = Reference(xml);
    VSphereVMData got;
    Status st = got.Unmarshal(ToBytes(xml));
    ASSERT_EQ(st.has_value(), want.has_value()) << xml;
    if (!want) {
      EXPECT_EQ(st.error().Message().rfind("XML syntax error", 0), 0u) << st.error().Message();
      continue;
    }
    EXPECT_EQ(got, *want) << xml;
    // The same through a payload in the stored form.
    auto stored = got.Marshal();
    ASSERT_TRUE(stored.has_value());
    VSphereVMData again;
    ASSERT_TRUE(again.Unmarshal(*stored).has_value()) << xml;
    EXPECT_EQ(again.InventoryPath, want->InventoryPath) << xml;
    EXPECT_EQ(again.Performance.size(), want->Performance.size()) << xml;
  }
}

// Duplicate attributes are looked for by hash past a few, so an element of a million
// attributes (12 MB, under the size cap) reads in linear time, and agrees with the general
// parser whether or not a name repeats.
TEST(VSphereVMDataTest, ManyAttributesStayLinear) {
  // Runs once with unique names and once with a17 repeated at the end. Reference accepts both, so
  // the reader must too, keeping the same attribute count.
  for (const bool repeat : {false, true}) {
    std::string xml = "<R><VMInfo";
    for (int i = 0; i < 1000000; ++i) xml += " a" + std::to_string(i) + "='1'";
    if (repeat) xml += " a17='2'";
    xml += "/><InventoryPath>p</InventoryPath></R>";
    // The document must fit under the size cap so that the attribute handling, not the cap,
    // decides the result.
    ASSERT_LT(xml.size(), kMaxVSphereVMDataXMLBytes);
    const std::optional<VSphereVMData> want = Reference(xml);
    ASSERT_TRUE(want.has_value());
    VSphereVMData got;
    ASSERT_TRUE(got.Unmarshal(ToBytes(xml)).has_value()) << repeat;
    ASSERT_TRUE(got.VMInfo.has_value());
    EXPECT_EQ(got.VMInfo->Attrs.size(), want->VMInfo->Attrs.size());
    EXPECT_EQ(got.InventoryPath, "p");
  }
}

TEST(VSphereVMDataTest, TreeAgreesWithTheGeneralParserOnDamagedInput) {
  // Single-byte damage to plain documents: the one-pass reader and the general parser accept
  // the same inputs and give the same tree.
  const std::string seeds[] = {
      "<R><VMInfo a='1' b=\"2\"><x>t&amp;u</x><y/><z></z></VMInfo>"
      "<InventoryPath>a<![CDATA[b]]>c</InventoryPath><Performance><value>1</value></Performance></R>",
      "<?xml version=\"1.0\"?>\n<R>\n <VMInfo>\n  <name>a&#x42;</name><!-- c -->\n </VMInfo>\n</R>\n",
  };
  const char bytes[] = "<>/='\"&;#x![]-? \n\raZ0\xc3\xa9";
  // A fixed seed makes every run try the same damaged inputs.
  std::mt19937 rng(20261217);
  for (const std::string& seed : seeds) {
    for (int n = 0; n < 3000; ++n) {
      std::string xml = seed;
      // Each round makes one change at a random position: it replaces a byte, deletes it or
      // inserts one. New bytes come from characters that matter to XML syntax plus a few ordinary
      // ones.
      const size_t at = rng() % xml.size();
      switch (rng() % 3) {
        // sizeof(bytes) - 1 leaves out the terminating zero of the literal.
        case 0: xml[at] = bytes[rng() % (sizeof(bytes) - 1)]; break;
        case 1: xml.erase(at, 1); break;
        default: xml.insert(at, 1, bytes[rng() % (sizeof(bytes) - 1)]); break;
      }
      const std::optional<VSphereVMData> want = Reference(xml);
      VSphereVMData got;
      Status st = got.Unmarshal(ToBytes(xml));
      ASSERT_EQ(st.has_value(), want.has_value()) << xml;
      if (want) {
        ASSERT_EQ(got, *want) << xml;
      }
    }
  }
}

TEST(VSphereVMDataTest, TreeViewsTheDecodedPayload) {
  const VSphereVMData sample = Sample();
  const Bytes stored = *sample.Marshal();
  // The tree view reads the same stored payload, and each node converts back to the element that
  // was written.
  VSphereVMDataTree tree;
  ASSERT_TRUE(tree.Parse(stored).has_value());
  ASSERT_NE(tree.VMInfo(), nullptr);
  EXPECT_EQ(tree.VMInfo()->ToElement(), *sample.VMInfo);
  const XMLNode* self = tree.VMInfo()->Child(vmxml::kSelf);
  ASSERT_NE(self, nullptr);
  ASSERT_NE(self->Attr(vmxml::kRefType), nullptr);
  EXPECT_EQ(*self->Attr(vmxml::kRefType), "VirtualMachine");
  // Attr returns null for a name the element does not have.
  EXPECT_EQ(self->Attr("missing"), nullptr);
  EXPECT_EQ(tree.InventoryPath(), sample.InventoryPath);
  ASSERT_EQ(tree.Performance().size(), sample.Performance.size());
  for (size_t i = 0; i < sample.Performance.size(); ++i) {
    EXPECT_EQ(tree.Performance()[i]->ToElement(), sample.Performance[i]);
  }

  // A failed parse leaves nothing of the earlier one.
  ASSERT_FALSE(tree.Parse(ToBytes("<R><VMInfo>")).has_value());
  EXPECT_EQ(tree.VMInfo(), nullptr);
  EXPECT_TRUE(tree.Performance().empty());
  EXPECT_TRUE(tree.InventoryPath().empty());
}

}  // namespace
}  // namespace kavet::sorvicontracts
