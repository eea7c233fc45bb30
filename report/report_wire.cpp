#include "report/report_wire.h"

#include "report/stat_record.h"

extern const char kReportPath[] = "/cgi-bin/pcgame_stat_oss_vrek_no_skey";

namespace {
using K = ReportParamKind;
using F = ReportParamField;
}  // namespace

extern const ReportParam kReportParams[kReportParamCount] = {
    {"billType", K::kConstant, F::kNone, 10},
    {"fieldCount", K::kConstant, F::kNone, 41},
    {"field1", K::kConstant, F::kNone, -1},
    {"field2", K::kConstant, F::kNone, -1},
    {"field3", K::kConstant, F::kNone, -1},
    {"field4", K::kConstant, F::kNone, -1},
    {"field5", K::kConstant, F::kNone, -1},
    {"field6", K::kConstant, F::kNone, -1},
    {"field7", K::kConstant, F::kNone, -1},
    {"field8", K::kConstant, F::kNone, -1},
    {"field9", K::kConstant, F::kNone, -1},
    {"field10", K::kConstant, F::kNone, -1},
    {"field11", K::kConstant, F::kNone, -1},
    {"field12", K::kMachineId, F::kNone, 0},
    {"field13", K::kConstant, F::kNone, -1},
    {"field14", K::kConstant, F::kNone, -1},
    {"field15", K::kConstant, F::kNone, -1},
    {"field16", K::kConstant, F::kNone, -1},
    {"field17", K::kConstant, F::kNone, -1},
    {"field18", K::kConstant, F::kNone, -1},
    {"field19", K::kRecordInt, F::kGameId, 0},
    {"field20", K::kConstant, F::kNone, -1},
    {"field21", K::kConstant, F::kNone, -1},
    {"field22", K::kRecordInt, F::kSourceId, 0},
    {"field23", K::kConstant, F::kNone, -1},
    {"field24", K::kRecordFixed, F::kBill24, kBillField24},
    {"field25", K::kRecordFixed, F::kBill25, kBillField25},
    {"field26", K::kRecordInt, F::kTaskType, 0},
    {"field27", K::kRecordInt, F::kOperId, 0},
    {"field28", K::kRecordInt, F::kRet, 0},
    {"field29", K::kRecordInt, F::kOperTime, 0},
    {"field30", K::kRecordInt, F::kErrcode, 0},
    {"field31", K::kConstant, F::kNone, -1},
    {"field32", K::kConstant, F::kNone, -1},
    {"field33", K::kRecordText, F::kBillText33, 0},
    {"field34", K::kRecordText, F::kBillText34, 0},
    {"field35", K::kConstant, F::kNone, -1},
    {"field36", K::kConstant, F::kNone, -1},
    {"field37", K::kConstant, F::kNone, -1},
    {"field38", K::kConstant, F::kNone, -1},
    {"field39", K::kConstant, F::kNone, -1},
    {"field40", K::kConstant, F::kNone, -1},
    {"field41", K::kConstant, F::kNone, -1},
};
