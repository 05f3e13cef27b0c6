/* The discovery targets through the binary: one target group per session
 * whose endpoint gives a scrape address, nothing secret in any of them. */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "scenario.h"

using harness::json_header;
using harness::json_text;
using harness::scenario;

namespace {

std::string group(const std::string &session, const std::string &address, const std::string &scheme,
		  const std::string &path)
{
	return "{\"targets\":[\"" + address + "\"],\"labels\":{\"session\":\"" + session +
	       "\",\"__scheme__\":\"" + scheme + "\",\"__metrics_path__\":\"" + path + "\"}}";
}

/* The tmux companion lists one session per endpoint, in this order, each
 * in a worktree of its own whose session directory names the endpoint. */
void list_sessions(scenario &s, const std::vector<std::pair<std::string, std::string>> &sessions)
{
	std::string json = "{\"sessions\":[";
	for (size_t i = 0; i < sessions.size(); i++) {
		std::string tree = "w" + std::to_string(i);
		s.session(tree + "/.quorvane/sessions/s", sessions[i].second);
		s.w.write(tree + "/.quorvane/sessions/s/meta.json", "{}");
		json += std::string(i > 0 ? "," : "") + "{\"name\":\"" + json_text(sessions[i].first) +
			"\",\"worktree\":\"" + json_text(s.p(tree)) + "\"}";
	}
	s.tmux_prints(json + "]}");
}

} // namespace

TEST(TargetsAction, EndpointsBecomeAddressSchemeAndPath)
{
	scenario s;
	list_sessions(s, {
		{"plain", "http://127.0.0.1:30000/v1"},
		{"slash", "http://gpu-1.lan:8000/v1/"},
		{"prefix", "https://api.example.com/team/sglang/v1"},
		{"root", "http://h:9/"},
		{"none", ""},
		{"creds", "http://user:s3cret@box:7000/v1"},
		{"query", "http://q:1/v1?api_key=s3cret#frag"},
		{"port0", "http://h:0/v1"},
		{"bigport", "http://h:65536/v1"},
		{"noport", "http://h:/v1"},
		{"nohost", "http://:80/v1"},
		{"badhost", "http://h%41:80/v1"},
		{"notaurl", "localhost:30000"},
		{"q\"uote", "http://e:1"},
	});
	auto r = s.get("action=targets");
	EXPECT_EQ(r.out, json_header + "[" + group("plain", "127.0.0.1:30000", "http", "/metrics") + "," +
				 group("slash", "gpu-1.lan:8000", "http", "/metrics") + "," +
				 group("prefix", "api.example.com:443", "https", "/team/sglang/metrics") + "," +
				 group("root", "h:9", "http", "/metrics") + "," +
				 group("creds", "box:7000", "http", "/metrics") + "," +
				 group("query", "q:1", "http", "/metrics") + "," +
				 group("q\\\"uote", "e:1", "http", "/metrics") + "]\n");
	EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
	EXPECT_EQ(r.status, 0);
}

TEST(TargetsAction, NoSessionGivesAnEmptyArray)
{
	scenario s;
	s.env["QUORVANE_TMUX_BIN"] = s.p("no-such-companion");
	EXPECT_EQ(s.get("action=targets").out, json_header + "[]\n");
	s.use_root("root");
	s.session("root/idle", "");
	EXPECT_EQ(s.get("action=targets").out, json_header + "[]\n");
}

TEST(TargetsAction, NeedsThePasswordAndTakesABearerToken)
{
	scenario s;
	s.env["QUORVANE_TMUX_BIN"] = s.p("no-such-companion");
	s.env["BOT_PASSWORD"] = "pw";
	s.use_root("root");
	s.session("root/only", "http://o:5/v1");
	EXPECT_EQ(s.get("action=targets").out.rfind("Status: 401", 0), 0u);
	/* Prometheus sends the password from its authorization block. */
	s.env["HTTP_AUTHORIZATION"] = "Bearer pw";
	EXPECT_EQ(s.get("action=targets").out, json_header + "[" + group("only", "o:5", "http", "/metrics") + "]\n");
}
