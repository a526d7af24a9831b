#!/usr/bin/env python3
"""Writes the C++ code of the remote interfaces that one interface file declares.

An interface file (".zidl") declares, in this order of keywords (see tools/README.md):

    // comments run to the end of the line
    namespace internals;

    record Pair {                       // a value with fields, written in field order
        int number;
        wstring text;
    }

    interface IObjectStore {            // a remote interface; the name starts with "I"
        version 8d77413993898bdbeb43d1e0dd872278438a1ee9;   // optional: 40 hex digits
        int getObjectId(wstring objectName);                // two-way, with a result
        void touch(inout Pair pair);                         // two-way, in-out argument
        oneway notify(IObjectStore callback, wstring text);  // one-way: in arguments, no result
    }

Types: bool byte short int long float double string wstring any wany, a record or an
interface of the same file, and sequence<T> of any of these but interfaces.

For a file named <Base>.zidl it writes, under <out>/<namespace>/, the face <Base>.h (the
interface classes) and the units <Base>Rec, <Base>Ids, <Base>Stub and <Base>Skel (.h and .cpp).
Without a version line the version is the SHA-1 of the interface's declaration, so any change to
its methods changes it. Python 3 standard library only; nothing it writes is edited by hand.
"""

import argparse
import hashlib
import os
import re
import sys

SCALARS = {
    "bool": ("bool", "Bool"),
    "byte": ("unsigned char", "Byte"),
    "short": ("short", "Short"),
    "int": ("int", "Int"),
    "long": ("long", "Long"),
    "float": ("float", "Float"),
    "double": ("double", "Double"),
}
TEXTS = {"string": ("std::string", "char const*", '""'), "wstring": ("std::wstring", "wchar_t const*", 'L""')}
ANYS = {"any": "ZERB::AnyA", "wany": "ZERB::AnyW"}
RESERVED_METHODS = {"heartbeat", "getVersion", "Info", "notifyPacket", "invokePacket", "getMethodId",
                    "getActivateLogName", "getLocalObjectId", "refersToSameObject", "narrow"}


class IdlError(Exception):
    pass


class Type:
    """A declared type: kind is scalar, text, any, record, interface or sequence."""

    def __init__(self, name, element=None):
        self.name = name
        self.element = element
        if element is not None:
            self.kind = "sequence"
        elif name in SCALARS:
            self.kind = "scalar"
        elif name in TEXTS:
            self.kind = "text"
        elif name in ANYS:
            self.kind = "any"
        else:
            self.kind = None  # a record or an interface, resolved once the file is read

    def spelled(self):
        return "sequence<%s>" % self.element.spelled() if self.element else self.name

    def value(self):
        """The C++ type that holds a value of this type."""
        if self.kind == "scalar":
            return SCALARS[self.name][0]
        if self.kind == "text":
            return TEXTS[self.name][0]
        if self.kind == "any":
            return ANYS[self.name]
        if self.kind == "record":
            return self.name
        if self.kind == "interface":
            return self.name + "*"
        return "std::vector<%s>" % self.element.value()

    def in_param(self):
        if self.kind == "text":
            return TEXTS[self.name][1]
        if self.kind == "interface":
            return self.name + "*"
        return self.value() + " const&"

    def inout_param(self):
        return self.value() + "&"

    def result(self):
        return self.value()

    def operation(self):
        """The packet operation's name part: Int, String, Record, IntSequence ..."""
        if self.kind == "scalar":
            return SCALARS[self.name][1]
        if self.kind == "text":
            return "String"
        if self.kind == "any":
            return "Any"
        if self.kind == "record":
            return "Record"
        return self.element.operation() + "Sequence"


class Param:
    def __init__(self, name, type_, inout):
        self.name, self.type, self.inout = name, type_, inout


class Method:
    def __init__(self, name, params, result, oneway, ident):
        self.name, self.params, self.result, self.oneway, self.id = name, params, result, oneway, ident

    def in_names(self):
        return [p.name for p in self.params]

    def out_names(self):
        names = [p.name for p in self.params if p.inout]
        if self.result is not None:
            names.append("returnValue")
        return names


class Interface:
    def __init__(self, name, version, methods):
        self.name, self.version, self.methods = name, version, methods
        self.base = name[1:]


class Record:
    def __init__(self, name, fields, open_=False):
        self.name, self.fields, self.open = name, fields, open_


# ----------------------------------------------------------------------------------------- reading

TOKEN = re.compile(r"\s*(?:(//[^\n]*)|([A-Za-z_][A-Za-z_0-9]*)|([0-9a-fA-F]+)|([{}();,<>]))")


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        match = TOKEN.match(text, pos)
        if not match:
            if not text[pos:].strip():
                break
            start = pos + len(text[pos:]) - len(text[pos:].lstrip())
            raise IdlError("line %d: unexpected '%s'" % (text.count("\n", 0, start) + 1, text[start]))
        pos = match.end(0)
        if match.group(1):
            continue
        token = match.group(2) or match.group(3) or match.group(4)
        tokens.append((token, text.count("\n", 0, pos) + 1))
    return tokens


class Parser:
    def __init__(self, text):
        self.tokens = tokenize(text)
        self.pos = 0

    def peek(self):
        return self.tokens[self.pos][0] if self.pos < len(self.tokens) else None

    def take(self, expected=None):
        if self.pos >= len(self.tokens):
            raise IdlError("unexpected end of file" + (", expected '%s'" % expected if expected else ""))
        token, line = self.tokens[self.pos]
        if expected is not None and token != expected:
            raise IdlError("line %d: expected '%s', found '%s'" % (line, expected, token))
        self.pos += 1
        return token

    def identifier(self):
        token, line = self.tokens[self.pos] if self.pos < len(self.tokens) else (None, 0)
        if token is None or not re.match(r"[A-Za-z_][A-Za-z_0-9]*$", token):
            raise IdlError("line %d: expected a name, found '%s'" % (line, token))
        self.pos += 1
        return token

    def type_(self):
        name = self.identifier()
        if name == "sequence":
            self.take("<")
            element = self.type_()
            self.take(">")
            if element.element is not None:
                raise IdlError("a sequence of sequences is not supported")
            return Type(name, element)
        return Type(name)

    def parse(self):
        namespace, records, interfaces = None, [], []
        self.ignore_unknown = False
        while self.peek() is not None:
            keyword = self.take()
            if keyword == "namespace":
                namespace = self.identifier()
                self.take(";")
            elif keyword == "unknownMethods":
                behaviour = self.identifier()
                if behaviour not in ("ignore", "fail"):
                    raise IdlError("unknownMethods is 'ignore' or 'fail', not '%s'" % behaviour)
                self.ignore_unknown = behaviour == "ignore"
                self.take(";")
            elif keyword == "record":
                records.append(self.record())
            elif keyword == "open":
                self.take("record")
                records.append(self.record(open_=True))
            elif keyword == "interface":
                interfaces.append(self.interface())
            else:
                raise IdlError("expected namespace, record or interface, found '%s'" % keyword)
        if namespace is None:
            raise IdlError("the file declares no namespace")
        return namespace, records, interfaces

    def record(self, open_=False):
        name = self.identifier()
        self.take("{")
        fields = []
        while self.peek() != "}":
            type_ = self.type_()
            fields.append(Param(self.identifier(), type_, False))
            self.take(";")
        self.take("}")
        if not fields:
            # Every field takes bytes on the wire; an empty record would let a peer's count of
            # elements cost memory without sending anything.
            raise IdlError("record %s has no fields" % name)
        return Record(name, fields, open_)

    def interface(self):
        name = self.identifier()
        if not name.startswith("I") or len(name) < 2:
            raise IdlError("interface %s: the name must start with 'I'" % name)
        self.take("{")
        version, methods = None, []
        while self.peek() != "}":
            if self.peek() == "version":
                self.take()
                version = self.take()
                if not re.match(r"[0-9a-f]{40}$", version):
                    raise IdlError("interface %s: the version must be 40 lowercase hexadecimal digits" % name)
                self.take(";")
                continue
            oneway = self.peek() == "oneway"
            if oneway:
                self.take()
                result = None
            else:
                result_type = self.type_()
                result = None if result_type.name == "void" else result_type
            method = self.identifier()
            self.take("(")
            params = []
            while self.peek() != ")":
                inout = False
                if self.peek() in ("in", "inout"):
                    inout = self.take() == "inout"
                type_ = self.type_()
                params.append(Param(self.identifier(), type_, inout))
                if self.peek() == ",":
                    self.take()
            self.take(")")
            self.take(";")
            methods.append(Method(method, params, result, oneway, len(methods) + 2))
        self.take("}")
        return Interface(name, version, methods)


def resolve(namespace, records, interfaces):
    record_names = {r.name for r in records}
    interface_names = {i.name for i in interfaces}
    seen = set()
    for name in [r.name for r in records] + [i.name for i in interfaces]:
        if name in seen:
            raise IdlError("%s is declared twice" % name)
        seen.add(name)

    def check(type_, where, allow_interface=True):
        if type_.kind == "sequence":
            check(type_.element, where, allow_interface=False)
            return
        if type_.kind is None:
            if type_.name in record_names:
                type_.kind = "record"
            elif type_.name in interface_names:
                if not allow_interface:
                    raise IdlError("%s: a sequence of interfaces is not supported" % where)
                type_.kind = "interface"
            else:
                raise IdlError("%s: unknown type '%s'" % (where, type_.name))

    for record in records:
        for field in record.fields:
            check(field.type, "record %s, field %s" % (record.name, field.name))
            if field.type.kind == "interface":
                raise IdlError("record %s, field %s: records cannot hold interfaces" % (record.name, field.name))
    for interface in interfaces:
        names = set()
        for method in interface.methods:
            where = "%s::%s" % (interface.name, method.name)
            if method.name in RESERVED_METHODS or method.name in names:
                raise IdlError("%s: the name is reserved or used twice" % where)
            names.add(method.name)
            for param in method.params:
                check(param.type, where)
                if param.inout and (method.oneway or param.type.kind == "interface"):
                    raise IdlError("%s: in-out argument %s is not allowed here" % (where, param.name))
                if param.name == "returnValue" and method.result is not None:
                    raise IdlError("%s: 'returnValue' names the result" % where)
            if method.result is not None:
                check(method.result, where)
        if interface.version is None:
            text = interface.name + "".join(
                "|%s%s %s(%s)" % ("oneway " if m.oneway else "", m.result.spelled() if m.result else "void", m.name,
                                  ",".join(("inout " if p.inout else "") + p.type.spelled() for p in m.params))
                for m in interface.methods)
            interface.version = hashlib.sha1((namespace + "::" + text).encode("utf-8")).hexdigest()


# ----------------------------------------------------------------------------------------- writing

HEADER_NOTE = "// Generated by tools/zidlgen.py from %s; do not edit.\n"


def all_methods(interface):
    return [Method("heartbeat", [], None, False, 0), Method("getVersion", [], Type("wstring"), False, 1)] + \
        interface.methods


def names_table(names):
    return "{" + "".join('"%s", ' % n for n in names) + '""}'


def insert_code(stream, index, type_, expr, indent):
    """Statements that write expr (of the value or in-parameter type) at index."""
    pad = " " * indent
    if type_.kind == "interface":
        return "%s%s.insertObject(%d, %s);\n" % (pad, stream, index, expr)
    if type_.kind == "sequence" and type_.element.kind == "record":
        return ("%s%s.insertRecordSequenceHeader(%d, static_cast<unsigned long>(%s.size()));\n"
                "%sfor (const auto& element : %s)\n"
                "%s    %s.insertRecordSequenceElem(element);\n") % (pad, stream, index, expr, pad, expr, pad, stream)
    return "%s%s.insert%s(%d, %s);\n" % (pad, stream, type_.operation(), index, expr)


def in_argument(type_, name):
    """The expression that a stub inserts for an in parameter."""
    if type_.kind == "text":
        return "%s(%s)" % (TEXTS[type_.name][0], name)
    return name


def extract_code(stream, index, type_, target, indent):
    """Statements that read the value at index into target (an lvalue of the value type)."""
    pad = " " * indent
    if type_.kind == "interface":
        return ("%s{\n"
                "%s    const Common::SmartPtr<ZERB::IRemoteObject> remote(ZERB::readRemoteObject(%s, %d));\n"
                "%s    %s = %s::narrow(remote.get());\n"
                "%s}\n") % (pad, pad, stream, index, pad, target, type_.name, pad)
    if type_.kind == "sequence" and type_.element.kind == "record":
        # Grows with the elements actually read: the peer's count decides no allocation. Elements
        # already there are read over in place, surplus ones go once the count is reached.
        return ("%s{\n"
                "%s    auto& elements = %s;\n"
                "%s    unsigned long count = 0;\n"
                "%s    %s.extractRecordSequenceHeader(%d, count);\n"
                "%s    unsigned long i = 0;\n"
                "%s    for (; i < count; ++i)\n"
                "%s    {\n"
                "%s        if (i == elements.size())\n"
                "%s            elements.emplace_back();\n"
                "%s        %s.extractRecordSequenceElem(elements[i]);\n"
                "%s    }\n"
                "%s    if (i < elements.size())\n"
                "%s        elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(i), elements.end());\n"
                "%s}\n") % (pad, pad, target, pad, pad, stream, index, pad, pad, pad, pad, pad, pad, stream, pad,
                            pad, pad, pad)
    return "%s%s.extract%s(%d, %s);\n" % (pad, stream, type_.operation(), index, target)


def reused_sequence(param):
    """The class a skeleton decodes an in-argument into when it reuses memory across calls (texts,
    fixed-width numbers and bytes), or None."""
    if param.inout or param.type.kind != "sequence":
        return None
    element = param.type.element
    if element.kind == "scalar" and element.name == "byte":
        return "ZERB::ReusedBytes"
    if (element.kind == "scalar" and element.name != "bool") or (
            element.kind == "text" and element.name == "string"):
        return "ZERB::ReusedSequence<%s>" % param.type.value()
    return None


def local_declaration(type_, name):
    if type_.kind == "scalar":
        return "%s %s{};" % (type_.value(), name)
    if type_.kind == "interface":
        return "%s* %s = nullptr;" % (type_.name, name)
    return "%s %s;" % (type_.value(), name)


def signature(method, qualified=None):
    params = ", ".join((p.type.inout_param() if p.inout else p.type.in_param()) + " " + p.name
                       for p in method.params)
    result = method.result.result() if method.result is not None else "void"
    return "%s %s%s(%s)" % (result, qualified + "::" if qualified else "", method.name, params)


def handler_name(interface, method):
    return "Async_%s_%s_CompletionHandler" % (interface.base, method.name)


class Writer:
    def __init__(self, source, namespace, base, records, interfaces, ignore_unknown=False):
        self.source, self.namespace, self.base = source, namespace, base
        self.ignore_unknown = ignore_unknown
        self.records, self.interfaces = records, interfaces

    def include(self, unit):
        return '#include "%s/%s%s.h"\n' % (self.namespace, self.base, unit)

    def opening(self, comment):
        return HEADER_NOTE % self.source + "// " + comment + "\n#pragma once\n\n"

    def ns(self, body):
        return "namespace %s {\n\n%s} // namespace %s\n" % (self.namespace, body, self.namespace)

    # ---- records
    def rec_h(self):
        out = self.opening("Records of the remote interfaces.")
        out += '#include "ZERB/BasicAny.h"\n#include "ZERB/IRecord.h"\n\n#include <string>\n#include <vector>\n\n'
        body = ""
        for r in self.records:
            body += "class %s%s : public ZERB::IRecord\n{\npublic:\n" % (r.name, "" if r.open else " final")
            for f in r.fields:
                body += "    %s\n" % local_declaration(f.type, f.name)
            body += ("\n    void extractSelf(ZERB::IPacketExtractor& extractor) override;\n"
                     "    void insertSelf(ZERB::IPacketInserter& inserter) const override;\n"
                     "    char const** getFieldNameScope() const override;\n};\n\n")
        return out + self.ns(body)

    def rec_cpp(self):
        out = HEADER_NOTE % self.source + self.include("Rec") + self.include("Ids")
        out += '\n#include "ZERB/IPacketExtractor.h"\n#include "ZERB/IPacketInserter.h"\n\n'
        body = ""
        for r in self.records:
            ids = "%sIds::Field::Names" % r.name
            body += "void %s::extractSelf(ZERB::IPacketExtractor& extractor)\n{\n" % r.name
            body += "    extractor.enterScope(%s);\n" % ids
            for i, f in enumerate(r.fields):
                body += extract_code("extractor", i, f.type, f.name, 4)
            body += "    extractor.leaveScope();\n}\n\n"
            body += "void %s::insertSelf(ZERB::IPacketInserter& inserter) const\n{\n" % r.name
            body += "    inserter.enterScope(%s);\n" % ids
            for i, f in enumerate(r.fields):
                body += insert_code("inserter", i, f.type, f.name, 4)
            body += "    inserter.leaveScope();\n}\n\n"
            body += "char const** %s::getFieldNameScope() const\n{\n    return %s;\n}\n\n" % (r.name, ids)
        return out + self.ns(body)

    # ---- ids
    def ids_h(self):
        out = self.opening("Method records and name tables of the remote interfaces.")
        out += '#include "ZERB/MethodInfo.h"\n\n'
        body = ""
        for r in self.records:
            body += "namespace %sIds {\nnamespace Field {\nextern char const* Names[];\n}\n} // namespace %sIds\n\n" % (
                r.name, r.name)
        for i in self.interfaces:
            body += "namespace %sIds {\nnamespace Method {\nnamespace Info {\n" % i.base
            for m in all_methods(i):
                body += "extern const ZERB::MethodInfo %s;\n" % m.name
            body += "} // namespace Info\n"
            for m in all_methods(i):
                body += ("namespace %s {\nnamespace InArg {\nextern char const* Names[];\n}\n"
                         "namespace OutArg {\nextern char const* Names[];\n}\n} // namespace %s\n") % (m.name, m.name)
            body += "} // namespace Method\n} // namespace %sIds\n\n" % i.base
        return out + self.ns(body)

    def ids_cpp(self):
        out = HEADER_NOTE % self.source + self.include("Ids") + "\n"
        body = ""
        for r in self.records:
            body += "char const* %sIds::Field::Names[] = %s;\n" % (r.name, names_table([f.name for f in r.fields]))
        for i in self.interfaces:
            for m in all_methods(i):
                body += 'const ZERB::MethodInfo %sIds::Method::Info::%s = {%d, "%s"};\n' % (i.base, m.name, m.id, m.name)
                body += "char const* %sIds::Method::%s::InArg::Names[] = %s;\n" % (i.base, m.name,
                                                                                   names_table(m.in_names()))
                body += "char const* %sIds::Method::%s::OutArg::Names[] = %s;\n" % (i.base, m.name,
                                                                                    names_table(m.out_names()))
        return out + self.ns(body + "\n")

    # ---- face
    def face_h(self):
        out = self.opening("The remote interfaces.")
        out += self.include("Ids") + self.include("Rec")
        out += '#include "ZERB/IObject.h"\n\n#include <string>\n#include <vector>\n\n'
        out += "namespace ZERB {\nclass IRemoteObject;\n}\n\n"
        body = "".join("class %s;\n" % i.name for i in self.interfaces) + "\n"
        for i in self.interfaces:
            body += ("// Counted. The servant's skeleton and the clients' stub both implement it.\n"
                     "class %s : public ZERB::IObject\n{\npublic:\n"
                     '    static constexpr wchar_t const* VersionString = L"%s";\n\n') % (i.name, i.version)
            for m in i.methods:
                body += "    virtual %s = 0;\n" % signature(m)
            body += ("\n    // A new stub over remote (count 0; it takes its own reference to remote); null for null.\n"
                     "    // Makes no remote call.\n"
                     "    static %s* narrow(ZERB::IRemoteObject* remote);\n};\n\n") % i.name
        return out + self.ns(body)

    # ---- stubs and completion handlers
    def stub_h(self):
        out = self.opening("Stubs and completion handlers of the remote interfaces.")
        out += '#include "%s/%s.h"\n' % (self.namespace, self.base)
        out += '\n#include "Common/SmartPtr.h"\n#include "ZERB/ICompletionHandler.h"\n#include "ZERB/IRemoteObject.h"\n\n'
        body = ""
        for i in self.interfaces:
            for m in all_methods(i):
                if m.oneway:
                    continue
                pointers = [(p.type.value() + "*", p.name) for p in m.params if p.inout]
                if m.result is not None:
                    pointers.append((m.result.value() + "*", "returnValue"))
                name = handler_name(i, m)
                body += "// Lives on the stack of one call; fills the caller's variables from the result.\n"
                body += "class %s : public ZERB::ICompletionHandler\n{\npublic:\n" % name
                body += "    %s%s(%s);\n" % ("explicit " if len(pointers) == 1 else "", name,
                                             ", ".join("%s %s" % p for p in pointers))
                body += "    void complete(ZERB::IPacketExtractor& results) override;\n"
                if pointers:
                    body += "\nprivate:\n" + "".join("    %s m_%s;\n" % p for p in pointers)
                body += "};\n\n"
            body += ("// Forwards every call over its remote reference; keeps no state between calls, so any\n"
                     "// number of threads may call through one stub.\n"
                     "class %sStub : public virtual %s\n{\npublic:\n"
                     "    explicit %sStub(ZERB::IRemoteObject* remote);\n"
                     "    // Not referenced.\n"
                     "    ZERB::IRemoteObject* getRemoteObject() const;\n\n"
                     "    ZERB::LocalObjectId_t const& getLocalObjectId() const override;\n"
                     "    void heartbeat() override;\n"
                     "    bool refersToSameObject(ZERB::IObject const* other) const override;\n"
                     "    std::wstring getVersion() override;\n") % (i.base, i.name, i.base)
            for m in i.methods:
                body += "    %s override;\n" % signature(m)
            body += "\nprivate:\n    Common::SmartPtr<ZERB::IRemoteObject> m_remote;\n};\n\n"
        return out + self.ns(body)

    def stub_cpp(self):
        out = HEADER_NOTE % self.source + self.include("Stub")
        out += ('\n#include "ZERB/IPacketExtractor.h"\n#include "ZERB/IPacketInserter.h"\n'
                '#include "ZERB/IRemoteRequest.h"\n#include "ZERB/InvalidUseException.h"\n#include "ZERB/ObjectReference.h"\n'
                '#include "ZERB/TimeOutException.h"\n\n')
        body = ""
        for i in self.interfaces:
            ids = "%sIds::Method" % i.base
            for m in all_methods(i):
                if m.oneway:
                    continue
                name = handler_name(i, m)
                pointers = [p.name for p in m.params if p.inout] + (["returnValue"] if m.result is not None else [])
                types = [p.type for p in m.params if p.inout] + ([m.result] if m.result is not None else [])
                body += "%s::%s(%s)%s\n{\n}\n\n" % (
                    name, name, ", ".join("%s* %s" % (t.value(), n) for t, n in zip(types, pointers)),
                    " : " + ", ".join("m_%s(%s)" % (n, n) for n in pointers) if pointers else "")
                body += "void %s::complete(ZERB::IPacketExtractor& results)\n{\n" % name
                body += "    results.enterScope(%s::%s::OutArg::Names);\n" % (ids, m.name)
                for index, (t, n) in enumerate(zip(types, pointers)):
                    body += extract_code("results", index, t, "*m_" + n, 4)
                body += "    results.leaveScope();\n}\n\n"
            body += ("%s* %s::narrow(ZERB::IRemoteObject* remote)\n{\n"
                     "    return remote ? new %sStub(remote) : nullptr;\n}\n\n") % (i.name, i.name, i.base)
            body += "%sStub::%sStub(ZERB::IRemoteObject* remote) : m_remote(remote)\n{\n}\n\n" % (i.base, i.base)
            body += ("ZERB::IRemoteObject* %sStub::getRemoteObject() const\n{\n    return m_remote.get();\n}\n\n"
                     "ZERB::LocalObjectId_t const& %sStub::getLocalObjectId() const\n{\n"
                     "    return m_remote->getLocalObjectId();\n}\n\n"
                     "bool %sStub::refersToSameObject(ZERB::IObject const* other) const\n{\n"
                     "    const auto* stub = dynamic_cast<const %sStub*>(other);\n"
                     "    return stub && m_remote->RefersToSame(stub->getRemoteObject());\n}\n\n") % (
                         i.base, i.base, i.base, i.base)
            for m in all_methods(i):
                body += self.stub_method(i, m)
        return out + self.ns(body)

    def stub_method(self, interface, method):
        ids = "%sIds::Method" % interface.base
        out = "%s\n{\n" % signature(method, interface.base + "Stub")
        pad = "    "
        if method.oneway:
            out += "    try\n    {\n"
            pad = "        "
        else:
            if method.result is not None:
                out += "    %s\n" % local_declaration(method.result, "returnValue")
            arguments = [("&" + p.name) for p in method.params if p.inout]
            if method.result is not None:
                arguments.append("&returnValue")
            out += "    %s zerbHandler%s;\n" % (handler_name(interface, method),
                                            "(" + ", ".join(arguments) + ")" if arguments else "")
        for p in method.params:
            if p.type.kind == "text" and not p.inout:
                out += ('%sif (!%s)\n%s    throw ZERB::InvalidUseException("%s::%s: the text argument %s is null", false);\n'
                        % (pad, p.name, pad, interface.name, method.name, p.name))
        out += "%sconst Common::SmartPtr<ZERB::IRemoteRequest> zerbRequest(\n" % pad
        out += "%s    m_remote->createRequest(%s::Info::%s, %s, 0));\n" % (
            pad, ids, method.name, "nullptr" if method.oneway else "&zerbHandler")
        out += "%sZERB::IPacketInserter& zerbArguments = zerbRequest->getPacketInserter();\n" % pad
        out += "%szerbArguments.enterScope(%s::%s::InArg::Names);\n" % (pad, ids, method.name)
        for index, p in enumerate(method.params):
            out += insert_code("zerbArguments", index, p.type, p.name if p.inout else in_argument(p.type, p.name),
                               len(pad))
        out += "%szerbArguments.leaveScope();\n%szerbRequest->execute();\n" % (pad, pad)
        if method.oneway:
            out += ("    }\n    catch (const ZERB::TimeOutException&)\n    {\n"
                    "        // A one-way call never waits for an answer: a closed connection is not an error.\n"
                    "    }\n")
        elif method.result is not None:
            out += "    return returnValue;\n"
        return out + "}\n\n"

    # ---- skeletons and method-name maps
    def skel_h(self):
        out = self.opening("Skeletons and method-name maps of the remote interfaces.")
        out += '#include "%s/%s.h"\n' % (self.namespace, self.base)
        out += '\n#include "ZERB/BaseSkeletonObject.h"\n\n#include <map>\n#include <string>\n\n'
        out += "namespace ZERB {\nclass IPacketExtractor;\nclass IPacketInserter;\n}\n\n"
        body = ""
        for i in self.interfaces:
            body += ("// Method name to method record; written once while the library loads, then only read.\n"
                     "class %sMethodNameMap\n{\npublic:\n"
                     "    // A second insert of a name replaces the first.\n"
                     "    void insert(ZERB::MethodInfo const& info);\n"
                     "    // Null for a name the interface does not have.\n"
                     "    ZERB::MethodInfo const* find(char const* name) const;\n\n"
                     "private:\n    std::map<std::string, ZERB::MethodInfo> m_methods;\n};\n\n"
                     "extern %sMethodNameMap g_map%sMethodName;\n\n") % (i.base, i.base, i.base)
            body += ("// Dispatches incoming calls to the servant, a class derived from it that implements the\n"
                     "// declared methods. Dispatcher threads call it concurrently; the servant guards its state.\n"
                     "class %sSkeleton : public virtual %s, public virtual ZERB::BaseSkeletonObject\n{\npublic:\n"
                     "    using ZERB::BaseSkeletonObject::refersToSameObject;\n\n"
                     "    ZERB::LocalObjectId_t const& getLocalObjectId() const override;\n"
                     "    void heartbeat() override;\n"
                     "    bool refersToSameObject(ZERB::IObject const* other) const override;\n"
                     "    std::wstring getVersion() override;\n\n"
                     "    // \"%s\"\n"
                     "    virtual char const* getActivateLogName() const override;\n"
                     "    // Throws std::runtime_error \"method name not found\" for a name the interface lacks.\n"
                     "    virtual ZERB::MethodId_t getMethodId(char const* name) const override;\n") % (
                         i.base, i.name, i.base)
            for m in all_methods(i):
                if m.oneway:
                    body += "    virtual void %sInvoke(ZERB::IPacketExtractor& in);\n" % m.name
                else:
                    body += "    virtual void %sInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out);\n" % (
                        m.name)
            body += ("    // Runs a one-way method; other ids are ignored.\n"
                     "    void notifyPacket(ZERB::MethodId_t const& methodId, ZERB::IPacketExtractor& in) override;\n"
                     + ("    // Runs a two-way method; any other id is ignored, which answers it empty.\n"
                        if self.ignore_unknown else
                        "    // Runs a two-way method; any other id throws ZERB::MethodNotFoundException before\n"
                        "    // anything is read or written.\n") +
                     "    void invokePacket(ZERB::MethodId_t const& methodId, ZERB::IPacketExtractor& in,\n"
                     "                      ZERB::IPacketInserter& out) override;\n};\n\n")
        return out + self.ns(body)

    def skel_cpp(self):
        out = HEADER_NOTE % self.source + self.include("Skel")
        out += ('\n#include "ZERB/IPacketExtractor.h"\n#include "ZERB/IPacketInserter.h"\n'
                '#include "ZERB/IRemoteObject.h"\n#include "ZERB/MethodNotFoundException.h"\n#include "ZERB/ObjectReference.h"\n'
                '#include "ZERB/ReusedSequence.h"\n\n'
                '#include <stdexcept>\n\n')
        body = ""
        for i in self.interfaces:
            ids = "%sIds::Method" % i.base
            sk = i.base + "Skeleton"
            body += ("void %sMethodNameMap::insert(ZERB::MethodInfo const& info)\n{\n"
                     "    m_methods[info.name] = info;\n}\n\n"
                     "ZERB::MethodInfo const* %sMethodNameMap::find(char const* name) const\n{\n"
                     "    const auto found = m_methods.find(name ? name : \"\");\n"
                     "    return found == m_methods.end() ? nullptr : &found->second;\n}\n\n"
                     "%sMethodNameMap g_map%sMethodName;\n\n"
                     "namespace {\n\nstruct Fill%sMethodNames\n{\n    Fill%sMethodNames()\n    {\n") % (
                         i.base, i.base, i.base, i.base, i.base, i.base)
            for m in all_methods(i):
                body += "        g_map%sMethodName.insert(%s::Info::%s);\n" % (i.base, ids, m.name)
            body += "    }\n} g_fill%sMethodNames;\n\n} // namespace\n\n" % i.base
            body += ("ZERB::LocalObjectId_t const& %s::getLocalObjectId() const\n{\n"
                     "    return ZERB::BaseSkeletonObject::getLocalObjectId();\n}\n\n"
                     "void %s::heartbeat()\n{\n}\n\n"
                     "bool %s::refersToSameObject(ZERB::IObject const* other) const\n{\n"
                     "    return dynamic_cast<const %s*>(other) == this;\n}\n\n"
                     "std::wstring %s::getVersion()\n{\n    return VersionString;\n}\n\n"
                     "char const* %s::getActivateLogName() const\n{\n    return \"%s\";\n}\n\n"
                     "ZERB::MethodId_t %s::getMethodId(char const* name) const\n{\n"
                     "    ZERB::MethodInfo const* info = g_map%sMethodName.find(name);\n"
                     "    if (!info)\n        throw std::runtime_error(\"method name not found\");\n"
                     "    return info->id;\n}\n\n") % (sk, sk, sk, sk, sk, sk, i.base, sk, i.base)
            for m in all_methods(i):
                body += self.skel_invoke(i, m)
            body += "void %s::notifyPacket(ZERB::MethodId_t const& methodId, ZERB::IPacketExtractor& in)\n{\n" % sk
            oneways = [m for m in i.methods if m.oneway]
            if oneways:
                body += "    switch (methodId)\n    {\n"
                for m in oneways:
                    body += "    case %d:\n        %sInvoke(in);\n        break;\n" % (m.id, m.name)
                body += "    default:\n        break;\n    }\n"
            else:
                body += "    (void)methodId;\n    (void)in;\n"
            body += "}\n\n"
            body += ("void %s::invokePacket(ZERB::MethodId_t const& methodId, ZERB::IPacketExtractor& in,\n"
                     "                        ZERB::IPacketInserter& out)\n{\n    switch (methodId)\n    {\n") % sk
            for m in all_methods(i):
                if not m.oneway:
                    body += "    case %d:\n        %sInvoke(in, out);\n        break;\n" % (m.id, m.name)
            if self.ignore_unknown:
                body += ("    default:\n"
                         "        // Left unread and unanswered: the caller receives an empty result.\n"
                         "        break;\n    }\n}\n\n")
            else:
                body += ("    default:\n"
                         "        throw ZERB::MethodNotFoundException(\"method does not exist\", false);\n    }\n}\n\n")
        return out + self.ns(body)

    def skel_invoke(self, interface, method):
        ids = "%sIds::Method" % interface.base
        sk = interface.base + "Skeleton"
        if method.oneway:
            out = "void %s::%sInvoke(ZERB::IPacketExtractor& in)\n{\n" % (sk, method.name)
        else:
            out = "void %s::%sInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out)\n{\n" % (sk, method.name)
        arguments = []
        for p in method.params:
            if p.type.kind == "interface":
                out += "    Common::SmartPtr<%s> %s;\n" % (p.type.name, p.name)
                arguments.append(p.name + ".get()")
            elif reused_sequence(p):
                # Decoded over the memory of an earlier call: a stream of blocks costs no fresh
                # vector (or string per name) per block, and a large byte sequence is received
                # into memory that is already there.
                out += ("    %s %sKept;\n"
                        "    %s& %s = %sKept.values();\n") % (reused_sequence(p), p.name, p.type.value(), p.name,
                                                             p.name)
                arguments.append(p.name)
            else:
                out += "    %s\n" % local_declaration(p.type, p.name)
                arguments.append(p.name + ".c_str()" if p.type.kind == "text" and not p.inout else p.name)
        out += "    in.enterScope(%s::%s::InArg::Names);\n" % (ids, method.name)
        for index, p in enumerate(method.params):
            if p.type.kind == "interface":
                out += ("    {\n        const Common::SmartPtr<ZERB::IRemoteObject> remote(ZERB::readRemoteObject(in, %d));\n"
                        "        %s = %s::narrow(remote.get());\n    }\n") % (index, p.name, p.type.name)
            else:
                out += extract_code("in", index, p.type, p.name, 4)
        out += "    in.leaveScope();\n"
        call = "%s(%s)" % (method.name, ", ".join(arguments))
        if method.result is None:
            out += "    %s;\n" % call
        elif method.result.kind == "interface":
            out += "    const Common::SmartPtr<%s> returnValue(%s);\n" % (method.result.name, call)
        else:
            out += "    const %s returnValue = %s;\n" % (method.result.value(), call)
        if not method.oneway:
            out += "    out.enterScope(%s::%s::OutArg::Names);\n" % (ids, method.name)
            index = 0
            for p in method.params:
                if p.inout:
                    out += insert_code("out", index, p.type, p.name, 4)
                    index += 1
            if method.result is not None:
                value = "returnValue.get()" if method.result.kind == "interface" else "returnValue"
                out += insert_code("out", index, method.result, value, 4)
            out += "    out.leaveScope();\n"
        return out + "}\n\n"


    # ---- test-only recording servants
    def recorder_h(self):
        out = self.opening("Recording servants of the remote interfaces, for self-tests only.")
        out += self.include("Skel")
        out += '\n#include "zidltest/Samples.h"\n\n#include <mutex>\n#include <string>\n#include <vector>\n\n'
        body = ""
        for r in self.records:
            body += "// Fills every field from seed, the field at index i from seed + i.\nvoid sample(%s& value, int seed);\n" % r.name
        body += "\n"
        for i in self.interfaces:
            body += ("// Records every call as a line of text (the method's name and its arguments) and answers\n"
                     "// the samples of seed 7 + 10 * index for its in-out arguments and 99 for its result.\n"
                     "// Interface results are null. Any thread may call it.\n"
                     "class %sRecorder : public virtual %sSkeleton\n{\npublic:\n") % (i.base, i.base)
            for m in i.methods:
                body += "    %s override;\n" % signature(m)
            body += ("    void heartbeat() override;\n\n"
                     "    // The calls so far, oldest first.\n    std::vector<std::string> calls() const;\n\n"
                     "private:\n    void note(const std::string& call);\n\n"
                     "    mutable std::mutex m_lock;\n    std::vector<std::string> m_calls;\n};\n\n")
            body += ("// Calls the method with the id on target with the samples of seed 1 + 10 * index as arguments, and\n"
                     "// describes what it left in the in-out arguments and returned. Ids it lacks give \"?\".\n"
                     "std::string callSample(%s& target, int methodId);\n\n") % i.name
        return out + self.ns(body)

    def recorder_cpp(self):
        out = HEADER_NOTE % self.source + self.include("Recorder") + "\n"
        body = ""
        for r in self.records:
            body += "void sample(%s& value, int seed)\n{\n" % r.name
            for index, f in enumerate(r.fields):
                body += "    zidltest::sample(value.%s, seed + %d);\n" % (f.name, index)
            body += "}\n\n"
        for i in self.interfaces:
            rec = i.base + "Recorder"
            body += ("void %s::note(const std::string& call)\n{\n    std::lock_guard<std::mutex> guard(m_lock);\n"
                     "    m_calls.push_back(call);\n}\n\n"
                     "std::vector<std::string> %s::calls() const\n{\n    std::lock_guard<std::mutex> guard(m_lock);\n"
                     "    return m_calls;\n}\n\n"
                     "void %s::heartbeat()\n{\n    note(\"heartbeat()\");\n}\n\n") % (rec, rec, rec)
            for m in i.methods:
                body += "%s\n{\n    using zidltest::sample;\n" % signature(m, rec)
                parts = " + \", \" + ".join('"%s=" + zidltest::describe(%s)' % (p.name, p.name) for p in m.params)
                body += '    note(std::string("%s(")%s + ")");\n' % (m.name, " + " + parts if m.params else "")
                for index, p in enumerate(m.params):
                    if p.inout:
                        body += "    sample(%s, %d);\n" % (p.name, 7 + 10 * index)
                if m.result is not None:
                    if m.result.kind == "interface":
                        body += "    return nullptr;\n"
                    else:
                        body += "    %s\n    sample(returnValue, 99);\n    return returnValue;\n" % local_declaration(
                            m.result, "returnValue")
                body += "}\n\n"
            body += "std::string callSample(%s& target, int methodId)\n{\n    using zidltest::sample;\n" % i.name
            body += "    switch (methodId)\n    {\n"
            body += "    case 0:\n        target.heartbeat();\n        return \"\";\n"
            body += "    case 1:\n        return zidltest::describe(target.getVersion());\n"
            for m in i.methods:
                body += "    case %d:\n    {\n" % m.id
                arguments, outs = [], []
                for index, p in enumerate(m.params):
                    if p.type.kind == "interface":
                        arguments.append("nullptr")
                        continue
                    body += "        %s\n        sample(%s, %d);\n" % (local_declaration(p.type, p.name), p.name,
                                                                         1 + 10 * index)
                    arguments.append(p.name + ".c_str()" if p.type.kind == "text" and not p.inout else p.name)
                    if p.inout:
                        outs.append('"%s=" + zidltest::describe(%s)' % (p.name, p.name))
                call = "target.%s(%s)" % (m.name, ", ".join(arguments))
                if m.result is None:
                    body += "        %s;\n" % call
                elif m.result.kind == "interface":
                    body += "        const Common::SmartPtr<%s> returnValue(%s);\n" % (m.result.name, call)
                    outs.append('"returnValue=" + zidltest::describe(returnValue.get())')
                else:
                    body += "        const %s returnValue = %s;\n" % (m.result.value(), call)
                    outs.append('"returnValue=" + zidltest::describe(returnValue)')
                body += "        return %s;\n    }\n" % (' + ", " + '.join(outs) if outs else 'std::string()')
            body += "    default:\n        return \"?\";\n    }\n}\n\n"
        return out + self.ns(body)


def main(argv):
    parser = argparse.ArgumentParser(description="Writes the C++ code of the remote interfaces of one file.")
    parser.add_argument("--out", required=True, help="the folder that receives <namespace>/<Base>*.{h,cpp}")
    parser.add_argument("--recorders", action="store_true",
                        help="write only the unit <Base>Recorder: recording servants for self-tests")
    parser.add_argument("file", help="the interface file, <Base>.zidl")
    args = parser.parse_args(argv)
    base = os.path.splitext(os.path.basename(args.file))[0]
    try:
        with open(args.file, encoding="utf-8") as f:
            parser = Parser(f.read())
            namespace, records, interfaces = parser.parse()
        resolve(namespace, records, interfaces)
    except (IdlError, OSError) as e:
        sys.stderr.write("%s: %s\n" % (args.file, e))
        return 1
    writer = Writer(os.path.basename(args.file), namespace, base, records, interfaces, parser.ignore_unknown)
    folder = os.path.join(args.out, namespace)
    os.makedirs(folder, exist_ok=True)
    units = {"": (writer.face_h, None), "Rec": (writer.rec_h, writer.rec_cpp), "Ids": (writer.ids_h, writer.ids_cpp),
             "Stub": (writer.stub_h, writer.stub_cpp), "Skel": (writer.skel_h, writer.skel_cpp)}
    if args.recorders:
        units = {"Recorder": (writer.recorder_h, writer.recorder_cpp)}
    for suffix, (header, source) in units.items():
        for extension, make in ((".h", header), (".cpp", source)):
            if make is None:
                continue
            path = os.path.join(folder, base + suffix + extension)
            with open(path, "w", encoding="utf-8") as f:
                f.write(make())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
