/*
 * Makes a small certificate authority with the openssl command at run time and turns its files
 * into server options and TLS contexts. The first TestCertificates::get() runs the constructor,
 * which creates a folder, writes the pass phrase files and then lets Maker run one command after
 * another. The order counts: the server certificates are signed with root.pem and root.key, and
 * the PKCS#12 file is built from the finished server key and certificate. A command that fails
 * ends the whole construction with an exception, and the folder is removed then or at exit.
 */
#include "TestCertificates.h"

#include "selftest/PipedProgram.h"
#include "tools/ParsedOptions.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include <stdlib.h>

namespace channeltest {

std::string serverOptions(const std::string& file)
{
    const TestCertificates& certificates = TestCertificates::get();
    // One file serves as certificate and as key, because makeServer joins both in name.pem.
    return "PrivatePassword=" + certificates.passPhrase + ";CertificateFile=" + file + ";PrivateKeyFile=" + file +
           ";CAFile=" + certificates.rootFile + ";";
}

tools::SSLContext contextFrom(const std::string& options)
{
    tools::ParsedOptions parsed;
    parsed.parse(options.c_str());
    return tools::SSLContext(parsed);
}

namespace {

std::string randomHex(size_t digits)
{
    // Each digit takes the low four bits of a fresh random number, so all sixteen digits are
    // equally likely.
    std::random_device source;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < digits; ++i)
        text += hex[source() % 16];
    return text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open leaves the stream in its fail state, so this check covers the open as well.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

class Maker
{
public:
    explicit Maker(const std::string& folder) : m_folder(folder), m_errors(folder + "/openssl.log") {}

    std::string path(const std::string& name) const { return m_folder + "/" + name; }

    void openssl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "openssl");
        // The log becomes part of the message here, before the constructor's handler removes the
        // folder it lies in. After the insertion above, arguments[1] is the subcommand, such as
        // "req".
        if (selftest::runProgram(arguments, m_errors) != 0)
            throw std::runtime_error("openssl " + arguments[1] + " failed: " + readFile(m_errors));
    }

    // An encrypted key and a certificate signed by the root, both in name.pem.
    void makeServer(const std::string& name, const std::string& commonName, const std::string& altNames)
    {
        const std::string key = path(name + ".key");
        openssl({"genrsa", "-traditional", "-des3", "-passout", "file:" + path("pass"), "-out", key, "2048"});
        openssl({"req", "-new", "-key", key, "-passin", "file:" + path("pass"), "-subj", "/CN=" + commonName, "-out",
                 path(name + ".csr")});
        // "x509 -req" does not take extensions over from the request by itself, so the alternative
        // names are handed over in a file of their own.
        writeFile(path(name + ".ext"), "subjectAltName=" + altNames + "\n");
        openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
                 "-set_serial", "0x" + randomHex(16), "-days", "2", "-sha256", "-extfile", path(name + ".ext"), "-out",
                 path(name + ".crt")});
        writeFile(path(name + ".pem"), readFile(key) + readFile(path(name + ".crt")));
    }

    // An unencrypted key and a self-signed certificate for "localhost" with the dates given
    // (YYYYMMDDHHMMSSZ), both in name.pem: "openssl ca" is the command of OpenSSL 3.0 that takes
    // a start date.
    void makeDated(const std::string& name, const std::string& start, const std::string& end)
    {
        // Each dated certificate has its own database folder, so the index and serial of one never
        // affect the other.
        const std::string database = path(name + "-ca");
        std::filesystem::create_directory(database);
        // "openssl ca" wants the index file to exist; an empty one is a database without
        // certificates.
        writeFile(database + "/index.txt", "");
        writeFile(database + "/serial", randomHex(16) + "\n");
        // The policy asks for nothing but a common name, which is all that the request's subject
        // holds.
        writeFile(database + "/ca.cnf",
                  "[ca]\ndefault_ca = dated\n[dated]\ndatabase = " + database +
                      "/index.txt\nnew_certs_dir = " + database + "\nserial = " + database +
                      "/serial\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
        const std::string key = path(name + ".key");
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                 "/CN=localhost", "-keyout", key, "-out", path(name + ".csr")});
        // With -selfsign the request's own key signs it, and -batch answers the questions that
        // would otherwise wait for a terminal.
        openssl({"ca", "-batch", "-notext", "-config", database + "/ca.cnf", "-selfsign", "-keyfile", key, "-in",
                 path(name + ".csr"), "-startdate", start, "-enddate", end, "-out", path(name + ".crt")});
        writeFile(path(name + ".pem"), readFile(key) + readFile(path(name + ".crt")));
    }

private:
    std::string m_folder;
    std::string m_errors;
};

} // namespace

const TestCertificates& TestCertificates::get()
{
    // The language makes this initialisation run once even when threads race for it; if the
    // constructor throws, the next call tries again.
    static const TestCertificates instance;
    return instance;
}

TestCertificates::TestCertificates()
{
    const char* temporary = getenv("TMPDIR");
    // An empty TMPDIR counts as unset and leads to /tmp.
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/trellon-tls-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot make a temporary folder");
    folder = pattern;
    // No destructor runs for an object whose constructor throws, so the folder has to be removed
    // here.
    try
    {
        Maker maker(folder);
        passPhrase = randomHex(24);
        writeFile(maker.path("pass"), passPhrase);
        // openssl reads both pass phrases of one command from one file line by line.
        writeFile(maker.path("pass2"), passPhrase + "\n" + passPhrase + "\n");
        // The root key stays unencrypted, so signing with it needs no pass phrase; CA:TRUE and
        // keyCertSign are what let a verifier accept it as an issuer.
        maker.openssl({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2", "-subj",
                       "/CN=Velmo Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", maker.path("root.key"), "-out",
                       maker.path("root.pem")});
        maker.makeServer("server", "localhost", "DNS:localhost,IP:127.0.0.1");
        maker.makeServer("otherhost", "otherhost", "DNS:otherhost");
        maker.openssl({"pkcs12", "-export", "-in", maker.path("server.crt"), "-inkey", maker.path("server.key"),
                       "-passin", "file:" + maker.path("pass2"), "-certfile", maker.path("root.pem"), "-passout",
                       "file:" + maker.path("pass2"), "-out", maker.path("server.p12")});
        maker.makeDated("expired", "20200101000000Z", "20200102000000Z");
        maker.makeDated("not-yet-valid", "20990101000000Z", "20990102000000Z");
        rootFile = maker.path("root.pem");
        serverFile = maker.path("server.pem");
        otherHostFile = maker.path("otherhost.pem");
        serverPKCS12File = maker.path("server.p12");
        expiredFile = maker.path("expired.pem");
        notYetValidFile = maker.path("not-yet-valid.pem");
    }
    catch (...)
    {
        std::error_code ignored;
        // The overload with an error code does not throw for a file system error, so the first
        // exception is the one that goes on.
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}

TestCertificates::~TestCertificates()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace channeltest
