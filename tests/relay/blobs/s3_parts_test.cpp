// The S3 store's small parts that need no service: the --blobs URL, the
// keys, the signed query's form and the reader of the service's XML.
#include <gtest/gtest.h>

#include <fstream>

#include "relay/blobs/s3_client.h"
#include "relay/blobs/s3_location.h"
#include "relay/blobs/s3_replies.h"
#include "relay/blobs/s3_xml.h"
#include "support/temp_dir.h"

namespace mervanto::relay {
namespace {

TEST(S3Location, ReadsTheBlobsUrlAndRefusesWhatCouldNotWork) {
  // The endpoint arrives percent-encoded, with capitals in its host and a slash at the end, and
  // comes out decoded, in lower case and without the slash. The prefix loses its leading slash but
  // keeps the last, so a key can be appended directly.
  auto ok = parseS3Location("s3://files.example-1/relay/one/?endpoint=https%3A%2F%2FS3.Example.com:9000/&region=eu-west-3");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->bucket, "files.example-1");
  EXPECT_EQ(ok->prefix, "relay/one/");
  EXPECT_EQ(ok->endpoint, "https://s3.example.com:9000");
  EXPECT_EQ(ok->region, "eu-west-3");
  // Without a path the prefix is empty, not "/", and without a region the default is used.
  auto plain = parseS3Location("s3://abc?endpoint=http://127.0.0.1:7480");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->prefix, "");
  EXPECT_EQ(plain->region, "us-east-1");

  struct Bad {
    const char* url;
    const char* says;
  };
  // Each URL breaks one rule. S3 bucket names have at least three characters and no capitals,
  // which rules out "ab" and "Upper".
  for (Bad b : {Bad{"/srv/files", "s3://BUCKET"},
                Bad{"s3://ab?endpoint=http://h", "not a valid S3 bucket name"},
                Bad{"s3://Upper?endpoint=http://h", "not a valid S3 bucket name"},
                Bad{"s3://abc", "endpoint is missing"},
                Bad{"s3://abc?endpoint=ftp://h", "endpoint must be"},
                Bad{"s3://abc?endpoint=http://h/path", "endpoint must be"},
                Bad{"s3://abc?endpoint=http://user:pw@h", "endpoint must be"},
                Bad{"s3://abc/a%20b?endpoint=http://h", "prefix"},
                Bad{"s3://abc/../x?endpoint=http://h", "prefix"},
                Bad{"s3://abc?endpoint=http://h&acl=public", "unknown setting"},
                Bad{"s3://abc?endpoint=http://h&region=a/b", "region"}}) {
    auto r = parseS3Location(b.url);
    ASSERT_FALSE(r) << b.url;
    // Looking for the reason in the message shows that the URL was refused for the rule it breaks
    // and not for some other.
    EXPECT_NE(r.error().message().find(b.says), std::string::npos)
        << b.url << ": " << r.error().message();
  }
}

TEST(S3Location, KeysComeFromTheEnvironmentOrAFileAndNeverHalfGiven) {
  // Stands in for the process environment, so the test neither reads nor changes the real one. The
  // map is captured by value because the returned lambda outlives the call; a name it lacks reads
  // as empty.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* n) { return vars.count(n) ? vars.at(n) : std::string(); };
  };
  auto fromEnv = loadS3Credentials("", env({{"MERVANTO_RELAY_S3_ACCESS_KEY", "AK"},
                                            {"MERVANTO_RELAY_S3_SECRET_KEY", "S:K"}}));
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->accessKey, "AK");
  EXPECT_EQ(fromEnv->secretKey, "S:K");
  // An access key without its secret is an error, not a fall back to something else.
  EXPECT_FALSE(loadS3Credentials("", env({{"MERVANTO_RELAY_S3_ACCESS_KEY", "AK"}})));

  mervanto::test::TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // it is loaded. Spaces around names and values are dropped while the one inside "SK 2" stays.
  std::ofstream(dir / "keys") << "# for the relay\naccess_key = AK2\n  secret_key=SK 2  \n";
  // The environment given here is empty, so the keys can only have come from the file.
  auto fromFile = loadS3Credentials((dir / "keys").string(), env({}));
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(fromFile->accessKey, "AK2");
  EXPECT_EQ(fromFile->secretKey, "SK 2");
  std::ofstream(dir / "half") << "access_key = AK2\n";
  EXPECT_FALSE(loadS3Credentials((dir / "half").string(), env({})));
  // An unknown name fails the load instead of being passed over, so a misspelt setting shows
  // itself.
  std::ofstream(dir / "odd") << "password = x\n";
  EXPECT_FALSE(loadS3Credentials((dir / "odd").string(), env({})));
  EXPECT_FALSE(loadS3Credentials((dir / "missing").string(), env({})));
}

// The service works out the signature over its own canonical form of the query, so any difference
// in order or escaping would have the request refused. Names are sorted, a name without a value
// keeps its "=", and a slash inside a value is escaped.
TEST(S3Query, IsSortedAndEscapedAsItIsSigned) {
  EXPECT_EQ(canonicalQuery({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonicalQuery({{"prefix", "relay/files/"}, {"list-type", "2"}}),
            "list-type=2&prefix=relay%2Ffiles%2F");
  // A bare "+" could be read back as a space, so it must go as %2B; "~" is unreserved and stays as
  // it is.
  EXPECT_EQ(canonicalQuery({{"continuation-token", "a+b=/c~"}}),
            "continuation-token=a%2Bb%3D%2Fc~");
  EXPECT_EQ(canonicalQuery({{"uploadId", "2~x.y_z-"}, {"partNumber", "10"}}),
            "partNumber=10&uploadId=2~x.y_z-");
}

TEST(S3Xml, ReadsElementsTextAndEntitiesAndRefusesWhatRepliesNeverHold) {
  // The prefix "a:" is dropped from the name, and the ">" inside the quoted attribute does not end
  // the tag. Character references work in decimal and hex: 65 is A, 0x42 is B.
  auto doc = parseXml(
      "<?xml version=\"1.0\"?>\n<!-- c --><a:Root xmlns:a=\"x\" b='>'><Key>x&lt;&amp;&#65;&#x42;"
      "</Key><Empty/><Key><![CDATA[<raw>]]></Key></a:Root>\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->name, "Root");
  ASSERT_EQ(doc->all("Key").size(), 2u);
  // With two Key elements, childText gives the text of the first.
  EXPECT_EQ(doc->childText("Key"), "x<&AB");
  EXPECT_EQ(doc->all("Key")[1]->text, "<raw>");
  EXPECT_NE(doc->child("Empty"), nullptr);

  std::string deep;
  // The loops run to kMaxXmlDepth inclusive, one level too many. The tags match, so only the depth
  // can be the reason for refusal.
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "</a>";
  // In order: a document type with its own entity, an undefined entity, crossed tags, an unclosed
  // tag, text with no element, two roots, two character references XML does not allow (zero and a
  // surrogate), nothing at all, and the deep nesting.
  for (std::string bad : {std::string("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"),
                          std::string("<a>&e;</a>"), std::string("<a><b></a></b>"),
                          std::string("<a>"), std::string("text"), std::string("<a/><b/>"),
                          std::string("<a>&#0;</a>"), std::string("<a>&#xD800;</a>"),
                          std::string(""), deep}) {
    EXPECT_FALSE(parseXml(bad)) << bad;
  }
}

TEST(S3Replies, ListingsGiveTheirEntriesAndWhereTheNextPageBegins) {
  auto objects = parseObjectPage(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true"
      "</IsTruncated><Contents><Key>p/A</Key><LastModified>2027-01-03T14:18:58.539Z</LastModified>"
      "</Contents><NextContinuationToken>t/1+</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(objects) << objects.error().message();
  ASSERT_EQ(objects->objects.size(), 1u);
  EXPECT_EQ(objects->objects[0].key, "p/A");
  // The fraction .539 is cut off, leaving whole seconds.
  EXPECT_EQ(objects->objects[0].lastModified, 1798985938);  // date -d ... +%s
  EXPECT_EQ(objects->nextToken, "t/1+");
  // More promised with nowhere to go on: refused, rather than asked for ever.
  EXPECT_FALSE(parseObjectPage("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));

  // Here the time has no fraction, and the reader must take that form too.
  auto uploads = parseUploadPage(
      "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>p/B</Key>"
      "<UploadId>2~u</UploadId><Initiated>2027-01-03T14:18:58Z</Initiated></Upload>"
      "</ListMultipartUploadsResult>");
  ASSERT_TRUE(uploads) << uploads.error().message();
  ASSERT_EQ(uploads->uploads.size(), 1u);
  EXPECT_EQ(uploads->uploads[0].uploadId, "2~u");
  EXPECT_FALSE(uploads->truncated);

  EXPECT_EQ(parseInitiatedUpload("<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                                 "</InitiateMultipartUploadResult>")
                .value(),
            "u1");
  // Well-formed XML with the wrong root: an error reply must not pass for an upload without an id.
  EXPECT_FALSE(parseInitiatedUpload("<Error><Code>AccessDenied</Code></Error>"));
  // S3 may answer a completion with status 200 and still put an Error in the body, so the body
  // decides whether the upload succeeded.
  EXPECT_TRUE(checkCompletion("<CompleteMultipartUploadResult/>"));
  auto refused = checkCompletion("<Error><Code>InvalidPart</Code><Message>m</Message></Error>");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("InvalidPart"), std::string::npos);
  // Parts are numbered from 1 by their place in the list, so the tags must be given in upload
  // order. The quotes belong to the ETag and stay; "&" is escaped to keep the XML well formed.
  EXPECT_EQ(completionBody({"\"e1\"", "\"e&2\""}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e&amp;2\"</ETag></Part>"
            "</CompleteMultipartUpload>");
}

}  // namespace
}  // namespace mervanto::relay
