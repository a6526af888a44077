// JPEG through libjpeg(-turbo), with its default decoding (accurate integer
// inverse DCT, smooth upsampling), so pixels match what other programs on
// the same library show.
//
// libjpeg reports a fatal error through error_exit, which must not return:
// it longjmps back to Run. Its warnings tell of missing or corrupt data that
// it papered over (a file cut short gets grey rows, a bad code a wrong
// block), so those are fatal here too. A file may also end, with a proper end
// marker, before every part of the picture arrived (a progressive JPEG cut
// between two scans and closed again): the scans are counted as they are
// read, and whatever they leave out is an error as well.
//
// Arithmetic-coded data has no such end of its own: its encoder drops the
// zero bytes at the end of each segment, and the decoder, on meeting the
// marker, supplies zeros for as long as it wants. A file cut short and closed
// with an end marker is therefore read to the end without a word, the rest
// of its picture made from zeros. So the file is served to libjpeg through a
// source of our own that puts zero bytes before each marker that ends
// arithmetic-coded data, as many as an encoder could have dropped there
// (ZerosAllowed). The decoder takes what it needs of them; libjpeg's marker
// reader skips the rest and reports how many it skipped. A segment that
// took them all was cut short.
#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "decoders.h"

namespace ondel::detail {
namespace {

constexpr int kCoefficients = DCTSIZE2;

constexpr JOCTET kZeros[4096] = {};
constexpr JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

// The file, served in pieces that break where arithmetic-coded data ends,
// with the zeros between.
struct Source {
    jpeg_source_mgr manager{};
    Bytes file;
    std::vector<size_t> dataEnds;  // where the zeros go, in order
    size_t offset = 0;             // in the file, of the next piece
    size_t nextEnd = 0;            // in dataEnds
    bool zerosNext = false;
    size_t zerosLeft = 0;    // of those being served
    size_t zerosServed = 0;  // in all, before the current marker
    // Zeros were served and the marker reader has not yet said how many of
    // them the decoder left.
    bool zerosPending = false;
};

// The zero bytes the arithmetic decoder may take past the end of a segment
// of the current scan. An encoder drops the zero bytes its data ends with:
// those of its last code value (two at most) and any run of zero bytes
// before it, which a long stretch of the most likely decisions makes, as in
// a flat area at the bottom of a picture. Such a decision carries 2^-15 bits
// at least and each 8x8 block takes two at least, so the run grows with the
// blocks: a flat 8192 x 8192 colour picture at quality 100 drops 29 bytes,
// well within 16 and one for every 1024 blocks (65 536 samples). Decoding
// the rest of a picture from zeros takes far more, unless only its last few
// blocks were lost.
size_t ZerosAllowed(j_decompress_ptr info) {
    const auto mcus = info->restart_interval != 0
                          ? size_t{info->restart_interval}
                          : size_t{info->MCUs_per_row} * size_t{info->MCU_rows_in_scan};
    return 16 + mcus * static_cast<size_t>(std::max(info->blocks_in_MCU, 1)) / 1024;
}

struct JpegJob {
    // The first member, so that libjpeg's pointer to it leads back to the job.
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    jpeg_decompress_struct info{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};  // libjpeg's reason
    std::string ownReason;                // or ours
    bool created = false;
    const DecodeRequest* request = nullptr;
    Picture picture;
    std::unique_ptr<JSAMPLE[]> row;

    Source source;

    // Which components and coefficients the scans so far delivered in full.
    int scans = 0;
    bool complete[MAX_COMPONENTS][kCoefficients] = {};

    ~JpegJob() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

JpegJob& JobOf(j_common_ptr info) { return *reinterpret_cast<JpegJob*>(info->err); }

[[noreturn]] void Fail(j_common_ptr info) {
    JpegJob& job = JobOf(info);
    (*info->err->format_message)(info, job.message);
    std::longjmp(job.jump, 1);
}

// Warnings that say nothing about the pixels: they stay warnings.
bool Harmless(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC; }

[[noreturn]] void FailWith(JpegJob& job, std::string reason) {
    job.ownReason = std::move(reason);
    std::longjmp(job.jump, 1);
}

[[noreturn]] void FailCutShort(JpegJob& job) {
    FailWith(job, "truncated JPEG: its arithmetic-coded data stops before its picture ends");
}

void OnMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages are dropped, never printed
    JpegJob& job = JobOf(info);
    const int code = info->err->msg_code;
    if (code == JWRN_EXTRANEOUS_DATA && job.source.zerosPending) {
        // Bytes skipped before a marker: the zeros the decoder left, and
        // before them any data of the file that it did not read.
        job.source.zerosPending = false;
        const auto skipped = static_cast<size_t>(info->err->msg_parm.i[0]);
        const size_t served = job.source.zerosServed;
        if (skipped <= served) return;
        FailWith(job, "damaged JPEG: " + std::to_string(skipped - served) +
                          " bytes of data that its picture does not take");
    }
    if (!Harmless(code)) Fail(info);
}

// ---- The source

Source& SourceOf(j_decompress_ptr info) { return *reinterpret_cast<Source*>(info->src); }

boolean FillInput(j_decompress_ptr info) {
    Source& s = SourceOf(info);
    JpegJob& job = JobOf(reinterpret_cast<j_common_ptr>(info));
    for (;;) {
        if (s.zerosNext) {
            // Unless the marker reader has said how many of the last zeros
            // the decoder left, it took them all.
            if (s.zerosPending) FailCutShort(job);
            s.zerosNext = false;
            s.zerosPending = true;
            s.zerosLeft = s.zerosServed = ZerosAllowed(info);
        }
        if (s.zerosLeft > 0) {
            const size_t n = std::min(s.zerosLeft, sizeof kZeros);
            s.zerosLeft -= n;
            s.manager.next_input_byte = kZeros;
            s.manager.bytes_in_buffer = n;
            return TRUE;
        }
        if (s.offset >= s.file.size()) {
            // As libjpeg's own sources do: a warning, then an end marker.
            WARNMS(info, JWRN_JPEG_EOF);
            s.manager.next_input_byte = kFakeEnd;
            s.manager.bytes_in_buffer = sizeof kFakeEnd;
            return TRUE;
        }
        const size_t end = s.nextEnd < s.dataEnds.size() ? s.dataEnds[s.nextEnd++] : s.file.size();
        s.zerosNext = end < s.file.size();
        if (end == s.offset) continue;  // a segment without data: never an empty piece
        s.manager.next_input_byte = s.file.data() + s.offset;
        s.manager.bytes_in_buffer = end - s.offset;
        s.offset = end;
        return TRUE;
    }
}

void SkipInput(j_decompress_ptr info, long count) {
    Source& s = SourceOf(info);
    auto left = static_cast<size_t>(std::max(count, 0L));
    while (left > s.manager.bytes_in_buffer) {
        left -= s.manager.bytes_in_buffer;
        s.manager.bytes_in_buffer = 0;
        FillInput(info);
    }
    s.manager.next_input_byte += left;
    s.manager.bytes_in_buffer -= left;
}

// Where arithmetic-coded data ends in the file: before each restart marker
// within it and before the marker after it. None for a file of Huffman
// codes, whose decoder tells a cut itself. Walks the markers as far as they
// make sense; libjpeg judges the rest.
std::vector<size_t> ArithmeticDataEnds(Bytes file) {
    std::vector<size_t> ends;
    bool arithmetic = false;
    // The code of the marker at `at`, past any fill bytes (0xFF) before it;
    // 0 when there is none: 0xFF 0x00 is a data byte of 0xFF.
    const auto markerAt = [&](size_t at, size_t& code) -> unsigned {
        if (file[at] != 0xFF) return 0;
        for (code = at + 1; code < file.size() && file[code] == 0xFF;) ++code;
        return code < file.size() ? file[code] : 0;
    };
    size_t i = 2, code = 0;
    while (i + 3 < file.size()) {
        const unsigned marker = markerAt(i, code);
        if (marker == 0 || marker == JPEG_EOI || code + 2 >= file.size()) break;
        if (marker == 0x01 || (marker >= JPEG_RST0 && marker <= 0xD8)) {  // TEM, RSTn, SOI: no length
            i = code + 1;
            continue;
        }
        // SOF9 to SOF11 and SOF13 to SOF15 are arithmetic-coded; 0xCC is DAC.
        if (marker >= 0xC9 && marker <= 0xCF && marker != 0xCC) arithmetic = true;
        i = code + 1 + (size_t{file[code + 1]} << 8 | file[code + 2]);
        if (marker != 0xDA) continue;
        // Entropy-coded data up to the next marker; restart markers end one
        // segment of it and start the next.
        for (;;) {
            while (i < file.size() && markerAt(i, code) == 0) ++i;
            if (i < file.size()) ends.push_back(i);
            const unsigned next = i < file.size() ? markerAt(i, code) : 0;
            if (next < JPEG_RST0 || next > JPEG_RST0 + 7) break;
            i = code + 1;
        }
    }
    if (!arithmetic) ends.clear();
    return ends;
}

// Records the scan that libjpeg has just started reading.
void RecordScan(JpegJob& job) {
    jpeg_decompress_struct& info = job.info;
    if (++job.scans > kMaxJpegScans) 
        FailWith(job, "JPEG of more than " + std::to_string(kMaxJpegScans) + " scans, the most allowed");
    // The last bit of a coefficient arrives in the scan whose Al is 0; a
    // sequential scan carries every coefficient of its components at once.
    const bool last = !info.progressive_mode || info.Al == 0;
    const int first = info.progressive_mode ? info.Ss : 0;
    const int end = info.progressive_mode ? info.Se : kCoefficients - 1;
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const int c = info.cur_comp_info[i]->component_index;
        for (int k = first; k <= end && k < kCoefficients; ++k) job.complete[c][k] |= last;
    }
}

// Called while libjpeg reads a file of several scans, among other times
// whenever it reaches the start of a new scan.
void OnProgress(j_common_ptr common) {
    JpegJob& job = JobOf(common);
    if (job.info.input_scan_number > job.scans) RecordScan(job);
}

// What decoding holds beside the picture: the coefficients of every block
// of every component (2 bytes each) when the file has several scans, else
// a few rows of samples; and a row of the output.
int64_t DecodingBytes(const jpeg_decompress_struct& info) {
    const bool severalScans = info.progressive_mode || info.comps_in_scan < info.num_components;
    int64_t bytes = 4 * int64_t{info.image_width} * info.num_components;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        // libjpeg rounds each component's blocks up to whole MCUs.
        const auto round = [](int64_t n, int64_t to) { return (n + to - 1) / to * to; };
        const int64_t wide = round(comp.width_in_blocks, comp.h_samp_factor);
        const int64_t high = round(comp.height_in_blocks, comp.v_samp_factor);
        bytes += severalScans ? wide * high * kCoefficients * 2 : wide * DCTSIZE * 2 * comp.v_samp_factor * DCTSIZE;
    }
    return bytes;
}

// Everything that can longjmp happens in here, and no local object lives
// across it: all state is in `job`, which the caller owns.
bool Run(JpegJob& job) {
    if (setjmp(job.jump) != 0) return false;
    jpeg_decompress_struct& info = job.info;
    const DecodeRequest& request = *job.request;
    jpeg_create_decompress(&info);
    job.created = true;
    info.src = &job.source.manager;
    jpeg_read_header(&info, TRUE);
    CheckPictureSize("JPEG", info.image_width, info.image_height, request.MaxPixels);
    job.picture.Width = static_cast<int32_t>(info.image_width);
    job.picture.Height = static_cast<int32_t>(info.image_height);
    if (request.HeaderOnly) {
        if (request.DecodingBytes != nullptr) *request.DecodingBytes = DecodingBytes(info);
        return true;
    }
    RecordScan(job);  // the first, read with the header; the monitor sees the others
    info.progress = &job.progress;

    const bool cmyk = info.num_components == 4;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // A progressive picture holds all its coefficients while it is read: 2
    // bytes each, for at most 4 components at full size, so the pixel limit
    // bounds that memory too (libjpeg-turbo's own cap, max_memory_to_use,
    // is not enforced by its default memory manager).
    jpeg_start_decompress(&info);  // reads every scan of a progressive file
    for (int c = 0; c < info.num_components; ++c)
        for (int k = 0; k < kCoefficients; ++k)
            if (!job.complete[c][k]) FailWith(job, "truncated JPEG: its scans end before the whole picture arrived");

    const size_t W = info.output_width;
    job.row.reset(new JSAMPLE[W * static_cast<size_t>(info.output_components)]);
    Picture& p = job.picture;
    p.Pixels.reserve(W * info.output_height);  // address space only, until rows arrive
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {job.row.get()};
        jpeg_read_scanlines(&info, rows, 1);
        p.Pixels.resize(p.Pixels.size() + W);
        int32_t* out = p.Pixels.data() + p.Pixels.size() - W;
        const JSAMPLE* s = job.row.get();
        for (size_t x = 0; x < W; ++x, s += info.output_components) {
            if (!cmyk) {
                out[x] = Rgb(s[0], s[1], s[2]);
            } else if (info.saw_Adobe_marker) {  // Adobe writes CMYK inverted
                out[x] = Rgb(s[0] * s[3] / 255u, s[1] * s[3] / 255u, s[2] * s[3] / 255u);
            } else {
                const auto ink = [&](unsigned v) { return (255u - v) * (255u - s[3]) / 255u; };
                out[x] = Rgb(ink(s[0]), ink(s[1]), ink(s[2]));
            }
        }
    }
    jpeg_finish_decompress(&info);  // reads on to the end marker
    if (job.source.zerosPending) FailCutShort(job);
    return true;
}

}  // namespace

Picture DecodeJpeg(const DecodeRequest& request) {
    auto job = std::make_unique<JpegJob>();
    job->request = &request;
    job->info.err = jpeg_std_error(&job->errors);
    job->errors.error_exit = [](j_common_ptr info) { Fail(info); };
    job->errors.emit_message = OnMessage;
    job->errors.output_message = [](j_common_ptr) {};
    job->progress.progress_monitor = OnProgress;
    Source& source = job->source;
    source.file = request.File;
    if (!request.HeaderOnly) source.dataEnds = ArithmeticDataEnds(request.File);
    source.manager.init_source = [](j_decompress_ptr) {};
    source.manager.fill_input_buffer = FillInput;
    source.manager.skip_input_data = SkipInput;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = [](j_decompress_ptr) {};
    if (!Run(*job)) {
        if (!job->ownReason.empty()) throw PictureError(job->ownReason);
        const std::string said = job->message;
        const int code = job->errors.msg_code;
        if (code == JWRN_JPEG_EOF) throw PictureError("truncated JPEG: the data stops before its end");
        if (code == JWRN_HIT_MARKER) throw PictureError("truncated JPEG: an end marker cuts its picture data short");
        throw PictureError("damaged JPEG: " + (said.empty() ? std::string("the decoder gave no reason") : said));
    }
    return std::move(job->picture);
}

}  // namespace ondel::detail
