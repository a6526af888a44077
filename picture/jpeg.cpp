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
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstring>
#include <memory>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

#include "decoders.h"

namespace ondel::detail {
namespace {

constexpr int kCoefficients = DCTSIZE2;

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

void OnMessage(j_common_ptr info, int level) {
    if (level < 0 && !Harmless(info->err->msg_code)) Fail(info);
    // Trace messages and harmless warnings are dropped, never printed.
}

[[noreturn]] void FailWith(JpegJob& job, std::string reason) {
    job.ownReason = std::move(reason);
    std::longjmp(job.jump, 1);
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

// Everything that can longjmp happens in here, and no local object lives
// across it: all state is in `job`, which the caller owns.
bool Run(JpegJob& job) {
    if (setjmp(job.jump) != 0) return false;
    jpeg_decompress_struct& info = job.info;
    const DecodeRequest& request = *job.request;
    jpeg_create_decompress(&info);
    job.created = true;
    jpeg_mem_src(&info, request.File.data(), static_cast<unsigned long>(request.File.size()));
    jpeg_read_header(&info, TRUE);
    CheckPictureSize("JPEG", info.image_width, info.image_height, request.MaxPixels);
    job.picture.Width = static_cast<int32_t>(info.image_width);
    job.picture.Height = static_cast<int32_t>(info.image_height);
    if (request.HeaderOnly) return true;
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
