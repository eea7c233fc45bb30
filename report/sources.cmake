# Reporting: the reporter, its queue and worker, the report request.
list(APPEND PALVEX_CORE_SRCS report/report_text.cpp report/report_wire.cpp)
list(APPEND PALVEX_WIN_SRCS report/statistic.cpp report/send_report.cpp report/http_api.cpp)
