/*
 * Fills the report's HTTP call table with the real WinINet functions.
 */
#include "report/http_api.h"

const HttpApi kRealHttpApi = {
    ::InternetOpenW, ::InternetConnectW, ::HttpOpenRequestA, ::HttpSendRequestW, ::InternetCloseHandle,
};

HttpApi g_httpApi = kRealHttpApi;
