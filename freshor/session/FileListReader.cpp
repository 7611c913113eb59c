#include "FileListReader.h"

#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <algorithm>

namespace ZANVO {

namespace {

using Poco::XML::Attributes;
using Poco::XML::XMLChar;
using Poco::XML::XMLString;

// Form A: the root's first child "filelist" holds the entries, from its first child "file" on,
// each element after it an entry too; an entry's "size" and "sha" are the text of its first
// child of that name. Form B, read when the root has no "filelist": every "Updatefile" below the
// root, its fields in attributes. Both are gathered in the one pass; the form is known once the
// root's children are.
class ListHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
public:
    ListHandler(const std::string& opSys, const std::vector<std::string>& skipList)
        : _opSys(opSys), _skipList(skipList) {}

    AUpdateBase::TTupleList& entries() { return _formA ? _formAEntries : _formBEntries; }

    void startElement(const XMLString&, const XMLString&, const XMLString& qname,
                      const Attributes& attributes) override {
        if (++_depth > FileListReader::kMaxDepth) {
            throw Poco::XML::SAXException("the file list nests deeper than allowed");
        }
        if (_depth == 2 && !_formA && qname == "filelist") {
            _formA = true;
            _inFileList = true;
            _formBEntries.clear();
        } else if (_depth == 3 && _inFileList && (_firstFileSeen || qname == "file")) {
            _firstFileSeen = true;
            _inEntry = true;
            _sizeSeen = false;
            _shaSeen = false;
            _entry = AUpdateBase::TTuple{attributes.getValue("name"), "", ""};
        } else if (_depth == 4 && _inEntry) {
            if (!_sizeSeen && qname == "size") {
                _sizeSeen = true;
                _text = &_entry[1];
                _textDepth = _depth;
            } else if (!_shaSeen && qname == "sha") {
                _shaSeen = true;
                _text = &_entry[2];
                _textDepth = _depth;
            }
        }
        if (!_formA && _depth >= 2 && qname == "Updatefile") {
            const XMLString& os = attributes.getValue("os");
            const XMLString& name = attributes.getValue("name");
            if ((os.empty() || os == _opSys) &&
                std::find(_skipList.begin(), _skipList.end(), name) == _skipList.end()) {
                _formBEntries.push_back(AUpdateBase::TTuple{name, attributes.getValue("length"),
                                                            attributes.getValue("sha")});
            }
        }
    }

    void endElement(const XMLString&, const XMLString&, const XMLString&) override {
        if (_text != nullptr && _depth == _textDepth) {
            _text = nullptr;
        }
        if (_depth == 3 && _inEntry) {
            _formAEntries.push_back(std::move(_entry));
            _inEntry = false;
        }
        if (_depth == 2) {
            _inFileList = false;
        }
        --_depth;
    }

    void characters(const XMLChar ch[], int start, int length) override {
        if (_text != nullptr) {
            _text->append(ch + start, static_cast<std::size_t>(length));
        }
    }

    void startDTD(const XMLString&, const XMLString&, const XMLString&) override {
        throw Poco::XML::SAXException("the file list has a document type declaration");
    }

    void setDocumentLocator(const Poco::XML::Locator*) override {}
    void startDocument() override {}
    void endDocument() override {}
    void ignorableWhitespace(const XMLChar[], int, int) override {}
    void processingInstruction(const XMLString&, const XMLString&) override {}
    void startPrefixMapping(const XMLString&, const XMLString&) override {}
    void endPrefixMapping(const XMLString&) override {}
    void skippedEntity(const XMLString&) override {}
    void endDTD() override {}
    void startEntity(const XMLString&) override {}
    void endEntity(const XMLString&) override {}
    void startCDATA() override {}
    void endCDATA() override {}
    void comment(const XMLChar[], int, int) override {}

private:
    const std::string& _opSys;
    const std::vector<std::string>& _skipList;
    int _depth = 0;
    bool _formA = false;
    bool _inFileList = false;
    bool _firstFileSeen = false;
    bool _inEntry = false;
    bool _sizeSeen = false;
    bool _shaSeen = false;
    AUpdateBase::TTuple _entry;
    std::string* _text = nullptr;  // the entry field whose element's text is being read
    int _textDepth = 0;
    AUpdateBase::TTupleList _formAEntries;
    AUpdateBase::TTupleList _formBEntries;
};

}  // namespace

FileListReader::FileListReader(const std::string& opSys, const std::vector<std::string>& skipList)
    : _opSys(opSys), _skipList(skipList) {}

void FileListReader::read(const std::string& raw, AUpdateBase::TTupleList& entries) const {
    ListHandler handler(_opSys, _skipList);
    Poco::XML::SAXParser parser;
    parser.setEncoding("utf-8");
    // Names and attributes as written, prefix included, as the list's readers have always
    // matched them.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&handler);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    parser.parseString(raw);
    entries.splice(entries.end(), handler.entries());
}

}  // namespace ZANVO
