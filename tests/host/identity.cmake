# Machine identity: MD5, digest and identity texts, profile text and the match rule.
palvex_host_test(identity_md5_test identity_md5_test.cpp)
palvex_host_test(identity_rules_test identity_rules_test.cpp)
