// The program's own XML reader and writer for its configuration file: one
// class that is both document and element. The reader accepts the subset the
// program writes (elements, attributes in double quotes, comments, text); the
// writer produces a fixed, tab-indented layout.
//
// Errors inside are thrown as CXmlDoc::XmlExc and come out of Load and Save
// as an error text; nothing escapes them. Not thread-safe: one document is
// built or read by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class CXmlDoc {
 public:
  class XmlExc {
   public:
    explicit XmlExc(std::wstring message) : m_message(std::move(message)) {}
    const std::wstring& Message() const { return m_message; }

   private:
    std::wstring m_message;
  };

  explicit CXmlDoc(const std::wstring& name);
  // An element built for owner: it adds itself (as a copy) to owner when it is
  // destroyed, its name going to the front of owner's child-name order.
  CXmlDoc(const std::wstring& name, CXmlDoc* owner);
  // A copy or a move never carries the owner: only the original adds itself,
  // and an element assigned to keeps its own.
  CXmlDoc(const CXmlDoc& other) = default;
  CXmlDoc& operator=(const CXmlDoc& other) = default;
  CXmlDoc(CXmlDoc&& other) noexcept = default;
  CXmlDoc& operator=(CXmlDoc&& other) noexcept = default;
  ~CXmlDoc();

  // Stores a copy of child (owner cleared) after the children of its name;
  // the rvalue one moves it there. Throws XmlExc when child has an owner and
  // fromDestructor is false.
  void AddChild(const CXmlDoc& child, bool fromDestructor);
  void AddChild(CXmlDoc&& child, bool fromDestructor);
  // The first value of a name stays.
  void AddAttribute(const std::string& name, const std::string& value);

  // Load refuses larger files and Save does not write them: a conf-file is a
  // few hundred kilobytes, and reading one costs up to 60 times its size.
  static constexpr size_t kMaxFileBytes = size_t{8} << 20;
  // The error text of a read or load that ran out of memory.
  static constexpr const wchar_t* kOutOfMemoryText = L"Not enough memory.";
  // Items (elements and comments) among the children of one element, or at
  // the top of the document: a bound on what a stranger's file makes the
  // reader build. Load refuses more, and Save never writes more, so that
  // every file Save writes loads again; so do the nesting and attribute
  // limits below.
  static constexpr int kMaxSiblings = 9999;

  // Reads path into this document's children. openFailed tells a file that
  // could not be opened (missing, unreadable, a folder, not a regular file)
  // from one that is malformed or too big. Elements parsed before an error
  // stay. After a failure FailedLine() and FailedReason() say where and,
  // for a file that could not be read, the system's reason; the error text
  // itself names neither.
  bool Load(const std::wstring& path, std::wstring& error, bool& openFailed);
  // The line (from 1) of the text where the last Load failed; 0 for none.
  int FailedLine() const { return m_failedLine; }
  // Why the last Load could not read its file ("No such file or
  // directory"); empty for none.
  const std::wstring& FailedReason() const { return m_failedReason; }
  // The line (from 1) an element read by Load began on; 0 for one built.
  int Line() const { return m_line; }
  // Load's reading of the file's bytes.
  bool LoadFromText(const std::string& text, std::wstring& error);
  // Replaces path (through a symbolic link, keeping the old file's mode) with
  // this document's children, unless the text is larger than kMaxFileBytes;
  // on any failure the previous file stays as it was and no temporary file
  // is left behind.
  bool Save(const std::wstring& path, std::wstring& error) const;
  // Save's text of the document, with no file.
  bool SaveToText(std::string& out, std::wstring& error) const;

  // The conf-file's typed attribute layer, defined in config/conf_file.cc
  // with its number formats. Getters return false when the attribute is
  // absent (or, for the typed ones, invalid) and leave the output unchanged.
  // A mandatory attribute that is absent throws "The mandatory attribute
  // "key" not found in node <name>."; a mandatory typed one that is invalid
  // throws "Incorrect value of attribute "key" of node <name>.".
  const std::vector<CXmlDoc>& GetChildren(const std::wstring& name) const;  // empty when there are none
  bool GetAttribute(const std::string& key, std::string& value, bool mandatory) const;
  bool GetAttributeW(const std::string& key, std::wstring& value, bool mandatory) const;
  bool GetAttributeUInt(const std::string& key, uint32_t& value, bool mandatory) const;
  // "1" or "true", "0" or "false", exactly.
  bool GetAttributeBool(const std::string& key, bool& value, bool mandatory) const;
  bool GetAttributeInt(const std::string& key, int32_t& value) const;  // never mandatory
  // All through AddAttribute: a key set twice keeps its first value and position.
  void SetAttribute(const std::string& key, const std::string& value);
  void SetAttributeW(const std::string& key, const std::wstring& value);  // as UTF-8
  void SetAttributeUInt(const std::string& key, uint32_t value);
  void SetAttributeInt(const std::string& key, int32_t value);
  void SetAttributeBool(const std::string& key, bool value);  // "1" or "0"

  static std::string EncodeEntities(const std::string& value);
  static std::string DecodeEntities(const std::string& value);

  // Open to tests that compare documents.
  std::wstring m_name;
  std::map<std::string, std::string> m_attributes;     // UTF-8 name -> UTF-8 value
  std::list<std::string> m_attributeOrder;             // names in order of first insertion
  std::string m_text;                                  // raw bytes of the file, UTF-8
  std::map<std::wstring, std::vector<CXmlDoc>> m_children;
  std::list<std::wstring> m_childOrder;                // order in which child names are written

 private:
  // Content nests at most kMaxDepth deep; a tag holds at most
  // kMaxAttributes attributes.
  static constexpr int kMaxDepth = 10;
  static constexpr int kMaxAttributes = 49;

  // Where the parse is, so that each element knows its line and a failure
  // says where it happened; lines are counted once, as the parse moves on.
  struct SPlace {
    size_t at = 0;       // offset of the tag being read
    size_t counted = 0;  // offset up to which line counts
    int line = 1;        // line of counted
    int LineOf(const std::string& text, size_t offset);
  };
  static void ParseNodes(const std::string& text, size_t& pos, CXmlDoc& parent, int depth, SPlace& place);
  static CXmlDoc ParseTag(const std::string& tag);
  static void WriteNode(std::string& out, const CXmlDoc& element, int depth);
  // Throws when parent has more children than Load reads.
  static void CheckSiblings(const CXmlDoc& parent);

  // Stays with its element: copying or moving the element leaves it behind.
  struct SOwnerLink {
    CXmlDoc* doc = nullptr;
    SOwnerLink() = default;
    explicit SOwnerLink(CXmlDoc* owner) : doc(owner) {}
    SOwnerLink(const SOwnerLink&) noexcept {}
    SOwnerLink& operator=(const SOwnerLink&) noexcept { return *this; }
  };
  SOwnerLink m_owner;
  int m_line = 0;
  int m_failedLine = 0;
  std::wstring m_failedReason;
};
