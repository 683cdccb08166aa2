# The Windows desktop recorder of the panel.
#
# Captures the whole virtual desktop (every monitor) with what Windows ships: a PNG snapshot, or
# a recording that runs until -StopFile exists or -Duration passes, written as an H.264 MP4
# through Media Foundation or, where H.264 cannot be used, as an animated GIF. The file goes to
# web\static\snapshots under the current location; exactly one line of JSON describing the
# result is printed last, every character above code 126 written as \uXXXX.
#
# velmora-recorder: stoppable
#
# The panel runs it as
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File record_windows.ps1
#     -Mode <screenshot|record> -Duration <s> -Fps <n> -Scale <0.00> -Label <text> [-StopFile <path>]
param(
    [string]$OutputPath = '',
    [int]$Duration = 5,
    [int]$Fps = 4,
    [string]$Mode = 'record',
    [string]$Format = 'mp4',
    [double]$Scale = 0.75,
    [string]$Label = '',
    [string]$StopFile = '',
    [string]$Encoder = 'software'
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

# The one result line: compact JSON, ASCII only, so it reads the same in any code page.
function Write-Result {
    param($Result)
    $json = ConvertTo-Json -InputObject $Result -Compress -Depth 4
    $sb = New-Object System.Text.StringBuilder
    foreach ($ch in $json.ToCharArray()) {
        $code = [int]$ch
        if ($code -gt 126) {
            [void]$sb.Append('\u' + $code.ToString('x4'))
        } else {
            [void]$sb.Append($ch)
        }
    }
    [Console]::Out.WriteLine($sb.ToString())
    [Console]::Out.Flush()
}

# The message of the innermost exception under PowerShell's own wrappers, on one line.
function Get-ErrorText {
    param($ErrorObject)
    $ex = $ErrorObject
    if ($ex -is [System.Management.Automation.ErrorRecord]) { $ex = $ex.Exception }
    while ($ex -ne $null -and $ex.InnerException -ne $null -and
           ($ex -is [System.Management.Automation.RuntimeException] -or
            $ex -is [System.Management.Automation.MethodInvocationException] -or
            $ex -is [System.Reflection.TargetInvocationException])) {
        $ex = $ex.InnerException
    }
    $text = if ($ex -ne $null) { [string]$ex.Message } else { [string]$ErrorObject }
    return ($text -replace '\s+', ' ').Trim()
}

# Whether a capture failed because the desktop is gone (locked, disconnected, another desktop).
function Test-DesktopUnavailable {
    param($ErrorObject)
    $ex = $ErrorObject
    if ($ex -is [System.Management.Automation.ErrorRecord]) { $ex = $ex.Exception }
    $outer = if ($ex -ne $null) { [string]$ex.Message } else { '' }
    while ($ex -ne $null) {
        if ($ex -is [System.ComponentModel.Win32Exception] -or $ex -is [WinRecDesktopUnavailableException]) {
            return $true
        }
        $ex = $ex.InnerException
    }
    return $outer -match '(?i)handle is invalid'
}

# VL_WINREC_TEST_CAPTURE_FAIL: "N-M", "N-" or "N" makes those capture attempts fail as a lost
# desktop does; anything else is ignored.
function Get-SimulatedFailures {
    $raw = [Environment]::GetEnvironmentVariable('VL_WINREC_TEST_CAPTURE_FAIL')
    if ([string]::IsNullOrWhiteSpace($raw)) { return $null }
    if ($raw -match '^\s*(\d+)\s*-\s*(\d+)\s*$') { return @([int]$Matches[1], [int]$Matches[2]) }
    if ($raw -match '^\s*(\d+)\s*-\s*$') { return @([int]$Matches[1], [int]::MaxValue) }
    if ($raw -match '^\s*(\d+)\s*$') { return @([int]$Matches[1], [int]$Matches[1]) }
    return $null
}

$source = @'
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Drawing;
using System.Drawing.Imaging;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

public static class WinRecDpi {
    [DllImport("user32.dll", SetLastError = true)] static extern bool SetProcessDpiAwarenessContext(IntPtr value);
    [DllImport("shcore.dll")] static extern int SetProcessDpiAwareness(int value);
    [DllImport("user32.dll")] static extern bool SetProcessDPIAware();

    public static void Enable() {
        try { if (SetProcessDpiAwarenessContext(new IntPtr(-4))) return; } catch (EntryPointNotFoundException) { } catch (DllNotFoundException) { }
        try { if (SetProcessDpiAwareness(2) == 0) return; } catch (EntryPointNotFoundException) { } catch (DllNotFoundException) { }
        try { SetProcessDPIAware(); } catch (EntryPointNotFoundException) { }
    }
}

public class WinRecDesktopUnavailableException : Exception {
    public WinRecDesktopUnavailableException(string message) : base(message) { }
}

public static class WinRecDesktop {
    [DllImport("wtsapi32.dll", SetLastError = true)]
    static extern bool WTSQuerySessionInformationW(IntPtr server, int sessionId, int infoClass, out IntPtr buffer, out int bytes);
    [DllImport("wtsapi32.dll")] static extern void WTSFreeMemory(IntPtr memory);
    [DllImport("user32.dll", SetLastError = true)] static extern IntPtr OpenInputDesktop(int flags, bool inherit, uint access);
    [DllImport("user32.dll", SetLastError = true)] static extern bool CloseDesktop(IntPtr desktop);
    [DllImport("user32.dll", SetLastError = true)] static extern IntPtr GetThreadDesktop(int threadId);
    [DllImport("kernel32.dll")] static extern int GetCurrentThreadId();
    [DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
    static extern bool GetUserObjectInformationW(IntPtr obj, int index, StringBuilder info, int length, out int needed);

    const int WTS_CURRENT_SESSION = -1;
    const int WTSSessionInfoEx = 25;
    const uint DESKTOP_READOBJECTS = 0x0001;
    const int UOI_NAME = 2;
    static string ownDesktop;

    static string DesktopName(IntPtr desktop) {
        var sb = new StringBuilder(256);
        int needed;
        if (!GetUserObjectInformationW(desktop, UOI_NAME, sb, sb.Capacity * 2, out needed)) return null;
        return sb.ToString();
    }

    static bool Locked() {
        try {
            IntPtr buffer;
            int bytes;
            if (!WTSQuerySessionInformationW(IntPtr.Zero, WTS_CURRENT_SESSION, WTSSessionInfoEx, out buffer, out bytes)) return false;
            try {
                if (buffer == IntPtr.Zero || bytes < 20) return false;
                if (Marshal.ReadInt32(buffer, 0) != 1) return false;
                int flags = Marshal.ReadInt32(buffer, 16);
                var v = Environment.OSVersion.Version;
                // Windows 7 and Server 2008 R2 report the flag the other way round.
                if (v.Major == 6 && v.Minor == 1) return flags == 1;
                return flags == 0;
            } finally {
                WTSFreeMemory(buffer);
            }
        } catch {
            return false;
        }
    }

    static bool OwnsScreen() {
        try {
            if (ownDesktop == null) ownDesktop = DesktopName(GetThreadDesktop(GetCurrentThreadId())) ?? "Default";
            IntPtr input = OpenInputDesktop(0, false, DESKTOP_READOBJECTS);
            if (input == IntPtr.Zero) return Marshal.GetLastWin32Error() != 5;
            try {
                string name = DesktopName(input);
                return name == null || string.Equals(name, ownDesktop, StringComparison.OrdinalIgnoreCase);
            } finally {
                CloseDesktop(input);
            }
        } catch {
            return true;
        }
    }

    // Null when the screen can be captured now, else why not. A question that cannot be answered
    // never blocks a capture.
    public static string Unavailable() {
        if (Locked()) return "The workstation is locked";
        if (!OwnsScreen()) return "Another desktop has the screen (the sign-in screen, Ctrl+Alt+Del or a UAC prompt)";
        return null;
    }
}

// An animated GIF written one frame behind, storing only the changed box of each frame.
public sealed class WinGifWriter : IDisposable {
    const int MaxDelay = 65535, MinDelay = 2, Grid = 16;
    const long TicksPerHundredth = 100000;
    readonly FileStream file;
    readonly int nominalDelay;
    int width, height;
    long origin = -1, lastTime = -1;
    int[] previous;
    byte[] globalTable;
    byte[] waiting;          // the stored image that waits for its delay
    long waitingStart;       // its start in hundredths
    long lastFrameHundredths;
    bool finished, closed;
    public int Frames { get; private set; }
    public int Stored { get; private set; }

    public WinGifWriter(string path, int nominalDelayHundredths) {
        nominalDelay = Math.Max(MinDelay, Math.Min(MaxDelay, nominalDelayHundredths));
        file = new FileStream(path, FileMode.Create, FileAccess.Write, FileShare.Read);
    }

    public void AddFrame(Bitmap frame, long timestamp) {
        if (finished || closed) throw new InvalidOperationException("The GIF writer is closed");
        if (origin < 0) {
            origin = timestamp;
            width = frame.Width;
            height = frame.Height;
        } else if (frame.Width != width || frame.Height != height) {
            throw new InvalidOperationException("Frame is " + frame.Width + "x" + frame.Height + ", expected " + width + "x" + height);
        }
        long time = timestamp - origin;
        if (time <= lastTime) time = lastTime + 1;
        lastTime = time;
        Frames++;
        int[] pixels = ReadPixels(frame);
        Rectangle box;
        if (previous == null) {
            box = new Rectangle(0, 0, width, height);
        } else {
            box = ChangedBox(pixels);
            if (box.IsEmpty) return; // an identical frame: the one before lasts longer
        }
        previous = pixels;
        byte[] image = EncodeBox(frame, box);
        long start = time / TicksPerHundredth;
        if (waiting != null) {
            if (start < waitingStart + MinDelay) start = waitingStart + MinDelay;
            WriteWaiting(start - waitingStart);
        }
        waiting = image;
        waitingStart = start;
        lastFrameHundredths = time / TicksPerHundredth;
    }

    static int[] ReadPixels(Bitmap frame) {
        var rect = new Rectangle(0, 0, frame.Width, frame.Height);
        var data = frame.LockBits(rect, ImageLockMode.ReadOnly, PixelFormat.Format32bppArgb);
        try {
            int[] pixels = new int[frame.Width * frame.Height];
            for (int y = 0; y < frame.Height; y++) {
                Marshal.Copy(IntPtr.Add(data.Scan0, y * data.Stride), pixels, y * frame.Width, frame.Width);
            }
            return pixels;
        } finally {
            frame.UnlockBits(data);
        }
    }

    Rectangle ChangedBox(int[] pixels) {
        int left = width, right = -1, top = -1, bottom = -1;
        for (int y = 0; y < height; y++) {
            int row = y * width;
            int x = 0;
            while (x < width && pixels[row + x] == previous[row + x]) x++;
            if (x == width) continue;
            if (x < left) left = x;
            int r = width - 1;
            while (r > right && pixels[row + r] == previous[row + r]) r--;
            if (r > right) right = r;
            if (top < 0) top = y;
            bottom = y;
        }
        if (top < 0) return Rectangle.Empty;
        left = left / Grid * Grid;
        top = top / Grid * Grid;
        int r2 = Math.Min(width, (right / Grid + 1) * Grid);
        int b2 = Math.Min(height, (bottom / Grid + 1) * Grid);
        return new Rectangle(left, top, r2 - left, b2 - top);
    }

    byte[] EncodeBox(Bitmap frame, Rectangle box) {
        byte[] gif;
        using (var ms = new MemoryStream()) {
            if (box.X == 0 && box.Y == 0 && box.Width == width && box.Height == height) {
                frame.Save(ms, ImageFormat.Gif);
            } else {
                using (var part = frame.Clone(box, PixelFormat.Format32bppArgb)) part.Save(ms, ImageFormat.Gif);
            }
            gif = ms.ToArray();
        }
        if (gif.Length < 13) throw new InvalidOperationException("GDI+ wrote no GIF");
        int flags = gif[10];
        int tableSize = (flags & 0x80) != 0 ? 3 * (1 << ((flags & 7) + 1)) : 0;
        int at = 13 + tableSize;
        byte[] table = new byte[tableSize];
        Array.Copy(gif, 13, table, 0, tableSize);
        while (at < gif.Length && gif[at] == 0x21) {
            at += 2;
            while (at < gif.Length && gif[at] != 0) at += gif[at] + 1;
            at++;
        }
        if (at + 10 > gif.Length || gif[at] != 0x2C) throw new InvalidOperationException("GDI+ wrote a GIF without an image");
        int end = gif.Length;
        if (gif[end - 1] == 0x3B) end--;
        if (globalTable == null) {
            var head = new byte[13];
            Array.Copy(gif, head, 13);
            Encoding.ASCII.GetBytes("GIF89a").CopyTo(head, 0);
            file.Write(head, 0, 13);
            file.Write(table, 0, table.Length);
            byte[] loop = { 0x21, 0xFF, 0x0B, (byte)'N', (byte)'E', (byte)'T', (byte)'S', (byte)'C', (byte)'A', (byte)'P', (byte)'E',
                            (byte)'2', (byte)'.', (byte)'0', 0x03, 0x01, 0x00, 0x00, 0x00 };
            file.Write(loop, 0, loop.Length);
            globalTable = table;
        }
        var image = new MemoryStream();
        byte[] desc = new byte[10];
        Array.Copy(gif, at, desc, 0, 10);
        desc[1] = (byte)(box.X & 0xFF); desc[2] = (byte)(box.X >> 8);
        desc[3] = (byte)(box.Y & 0xFF); desc[4] = (byte)(box.Y >> 8);
        bool local = (desc[9] & 0x80) != 0;
        bool insert = !local && table.Length > 0 && !SameTable(table, globalTable);
        if (insert) desc[9] = (byte)((desc[9] & 0x40) | 0x80 | (flags & 7));
        image.Write(desc, 0, 10);
        if (insert) image.Write(table, 0, table.Length);
        image.Write(gif, at + 10, end - at - 10);
        return image.ToArray();
    }

    static bool SameTable(byte[] a, byte[] b) {
        if (a.Length != b.Length) return false;
        for (int i = 0; i < a.Length; i++) if (a[i] != b[i]) return false;
        return true;
    }

    void WriteWaiting(long delay) {
        // A delay beyond the format's longest is written as copies of the same image.
        while (delay > MaxDelay) {
            long part = delay - MaxDelay < MinDelay ? MaxDelay - MinDelay : MaxDelay;
            WriteImage(part);
            delay -= part;
        }
        WriteImage(Math.Max(MinDelay, delay));
    }

    void WriteImage(long delay) {
        byte[] gce = { 0x21, 0xF9, 0x04, 0x04, (byte)(delay & 0xFF), (byte)(delay >> 8), 0x00, 0x00 };
        file.Write(gce, 0, gce.Length);
        file.Write(waiting, 0, waiting.Length);
        Stored++;
    }

    public void Finish() { Finish(-1); }

    public void Finish(long endTimestamp) {
        if (finished) return;
        if (waiting != null) {
            long until = lastFrameHundredths + nominalDelay;
            if (endTimestamp >= 0 && origin >= 0) until = Math.Max(until, (endTimestamp - origin) / TicksPerHundredth);
            WriteWaiting(until - waitingStart);
            waiting = null;
        }
        file.WriteByte(0x3B);
        file.Flush();
        file.Close();
        finished = true;
    }

    public void Dispose() {
        if (!finished && !closed) {
            try { Finish(); } catch { }
        }
        closed = true;
        file.Dispose();
    }
}

public class WinMp4Exception : Exception {
    public WinMp4Exception(string message) : base(message) { }
}

// Media Foundation's interfaces, in the order the Windows SDK headers declare their methods; only
// the methods the writer calls carry real signatures.
[ComImport, Guid("2cd2d921-c447-44a7-a13c-4adabfc247e3"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFAttributes {
    void GetItem(); void GetItemType(); void CompareItem(); void Compare(); void GetUINT32(); void GetUINT64(); void GetDouble();
    [PreserveSig] int GetGUID([In] ref Guid key, out Guid value);
    [PreserveSig] int GetStringLength([In] ref Guid key, out int length);
    void GetString();
    [PreserveSig] int GetAllocatedString([In] ref Guid key, out IntPtr value, out int length);
    void GetBlobSize(); void GetBlob(); void GetAllocatedBlob(); void GetUnknown(); void SetItem(); void DeleteItem(); void DeleteAllItems();
    [PreserveSig] int SetUINT32([In] ref Guid key, int value);
    [PreserveSig] int SetUINT64([In] ref Guid key, long value);
    void SetDouble();
    [PreserveSig] int SetGUID([In] ref Guid key, [In] ref Guid value);
    void SetString(); void SetBlob(); void SetUnknown(); void LockStore(); void UnlockStore(); void GetCount(); void GetItemByIndex(); void CopyAllItems();
}

[ComImport, Guid("44ae0fa8-ea31-4109-8d2e-4cae4997c555"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFMediaType {
    void GetItem(); void GetItemType(); void CompareItem(); void Compare(); void GetUINT32(); void GetUINT64(); void GetDouble();
    void GetGUID(); void GetStringLength(); void GetString(); void GetAllocatedString(); void GetBlobSize(); void GetBlob(); void GetAllocatedBlob();
    void GetUnknown(); void SetItem(); void DeleteItem(); void DeleteAllItems();
    [PreserveSig] int SetUINT32([In] ref Guid key, int value);
    [PreserveSig] int SetUINT64([In] ref Guid key, long value);
    void SetDouble();
    [PreserveSig] int SetGUID([In] ref Guid key, [In] ref Guid value);
    void SetString(); void SetBlob(); void SetUnknown(); void LockStore(); void UnlockStore(); void GetCount(); void GetItemByIndex(); void CopyAllItems();
    void GetMajorType(); void IsCompressedFormat(); void IsEqual(); void GetRepresentation(); void FreeRepresentation();
}

[ComImport, Guid("c40a00f2-b93a-4d80-ae8c-5a1c634f58e4"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFSample {
    void GetItem(); void GetItemType(); void CompareItem(); void Compare(); void GetUINT32(); void GetUINT64(); void GetDouble();
    void GetGUID(); void GetStringLength(); void GetString(); void GetAllocatedString(); void GetBlobSize(); void GetBlob(); void GetAllocatedBlob();
    void GetUnknown(); void SetItem(); void DeleteItem(); void DeleteAllItems(); void SetUINT32(); void SetUINT64(); void SetDouble(); void SetGUID();
    void SetString(); void SetBlob(); void SetUnknown(); void LockStore(); void UnlockStore(); void GetCount(); void GetItemByIndex(); void CopyAllItems();
    void GetSampleFlags(); void SetSampleFlags(); void GetSampleTime();
    [PreserveSig] int SetSampleTime(long time);
    void GetSampleDuration();
    [PreserveSig] int SetSampleDuration(long duration);
    void GetBufferCount(); void GetBufferByIndex(); void ConvertToContiguousBuffer();
    [PreserveSig] int AddBuffer(IMFMediaBuffer buffer);
}

[ComImport, Guid("045fa593-8799-42b8-bc8d-8968c6453507"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFMediaBuffer {
    [PreserveSig] int Lock(out IntPtr data, out int maxLength, out int currentLength);
    [PreserveSig] int Unlock();
    void GetCurrentLength();
    [PreserveSig] int SetCurrentLength(int length);
}

[ComImport, Guid("ad4c1b00-4bf7-422f-9175-756693d9130d"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFByteStream {
    void GetCapabilities(); void GetLength(); void SetLength(); void GetCurrentPosition(); void SetCurrentPosition(); void IsEndOfStream();
    void Read(); void BeginRead(); void EndRead(); void Write(); void BeginWrite(); void EndWrite(); void Seek(); void Flush();
    [PreserveSig] int Close();
}

[ComImport, Guid("bf94c121-5b05-4e6f-8000-ba598961414d"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFTransform {
    void GetStreamLimits(); void GetStreamCount(); void GetStreamIDs(); void GetInputStreamInfo(); void GetOutputStreamInfo();
    [PreserveSig] int GetAttributes(out IMFAttributes attributes);
}

[ComImport, Guid("588d72ab-5bc1-496a-8714-b70617141b25"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IMFSinkWriterEx {
    [PreserveSig] int AddStream(IMFMediaType type, out int index);
    [PreserveSig] int SetInputMediaType(int index, IMFMediaType type, IMFAttributes encoding);
    [PreserveSig] int BeginWriting();
    [PreserveSig] int WriteSample(int index, IMFSample sample);
    void SendStreamTick(); void PlaceMarker(); void NotifyEndOfSegment(); void Flush();
    [PreserveSig] int Finalize_();
    void GetServiceForStream(); void GetStatistics();
    [PreserveSig] int GetTransformForStream(int index, int transformIndex, out Guid category, out IMFTransform transform);
}

// An H.264 MP4 over Media Foundation's sink writer, with its index moved to the front when done.
public sealed class WinMp4Writer : IDisposable {
    delegate int MFStartupFn(int version, int flags);
    delegate int MFShutdownFn();
    delegate int MFCreateAttributesFn(out IMFAttributes attributes, int size);
    delegate int MFCreateMediaTypeFn(out IMFMediaType type);
    delegate int MFCreateMemoryBufferFn(int length, out IMFMediaBuffer buffer);
    delegate int MFCreateSampleFn(out IMFSample sample);
    delegate int MFCopyImageFn(IntPtr dest, int destStride, IntPtr src, int srcStride, int widthBytes, int lines);
    delegate int MFCreateFileFn(int access, int open, int flags, [MarshalAs(UnmanagedType.LPWStr)] string url, out IMFByteStream stream);
    delegate int MFTGetInfoFn(Guid clsid, out IntPtr name, IntPtr inTypes, IntPtr inCount, IntPtr outTypes, IntPtr outCount, IntPtr attributes);
    delegate int MFCreateSinkWriterFromURLFn([MarshalAs(UnmanagedType.LPWStr)] string url, IMFByteStream stream, IMFAttributes attributes, out IMFSinkWriterEx writer);

    [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)] static extern IntPtr LoadLibraryW(string name);
    [DllImport("kernel32.dll", CharSet = CharSet.Ansi)] static extern IntPtr GetProcAddress(IntPtr module, string name);
    [DllImport("ole32.dll")] static extern void CoTaskMemFree(IntPtr memory);

    const int MF_VERSION = 0x00020070, MFSTARTUP_LITE = 1;
    static readonly Guid MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS = new Guid("a634a91c-822b-41b9-a494-4de4643612b0");
    static readonly Guid MF_TRANSCODE_CONTAINERTYPE = new Guid("150ff23f-4abc-478b-ac4f-e1916fba1cca");
    static readonly Guid MFTranscodeContainerType_MPEG4 = new Guid("dc6cd05d-b9d0-40ef-bd35-fa622c1ab28a");
    static readonly Guid MF_MT_MAJOR_TYPE = new Guid("48eba18e-f8c9-4687-bf11-0a74c9f96a8f");
    static readonly Guid MFMediaType_Video = new Guid("73646976-0000-0010-8000-00aa00389b71");
    static readonly Guid MF_MT_SUBTYPE = new Guid("f7e34c9a-42e8-4714-b74b-cb29d72c35e5");
    static readonly Guid MFVideoFormat_H264 = new Guid("34363248-0000-0010-8000-00aa00389b71");
    static readonly Guid MFVideoFormat_RGB32 = new Guid("00000016-0000-0010-8000-00aa00389b71");
    static readonly Guid MF_MT_AVG_BITRATE = new Guid("20332624-fb0d-4d9e-bd0d-cbf6786c102e");
    static readonly Guid MF_MT_INTERLACE_MODE = new Guid("e2724bb8-e676-4806-b4b2-a8d6efb44ccd");
    static readonly Guid MF_MT_MPEG2_PROFILE = new Guid("ad76a80b-2d5c-4e0b-b375-64e520137036");
    static readonly Guid MF_MT_FRAME_SIZE = new Guid("1652c33d-d6b2-4012-b834-72030849a37d");
    static readonly Guid MF_MT_FRAME_RATE = new Guid("c459a2e8-3d2c-4e44-b132-fee5156c7bb0");
    static readonly Guid MF_MT_PIXEL_ASPECT_RATIO = new Guid("c6376a1e-8d0a-4027-be45-6d9a0ad39bb6");
    static readonly Guid MF_MT_DEFAULT_STRIDE = new Guid("644b4e48-1e02-4516-b0eb-c01ca9d49ac6");
    static readonly Guid CODECAPI_AVEncCommonRateControlMode = new Guid("1c0608e9-370c-4710-8a58-cb6181c42423");
    static readonly Guid CODECAPI_AVEncCommonQuality = new Guid("fcbf57a3-7ea5-4b0c-9644-69b40c39c391");
    static readonly Guid CODECAPI_AVEncMPVGOPSize = new Guid("95f31b26-95a4-41aa-9303-246a7fc6eef1");
    static readonly Guid CODECAPI_AVEncMPVDefaultBPictureCount = new Guid("8d390aac-dc5c-4200-b57f-814d04babab2");
    static readonly Guid CODECAPI_AVEncNumWorkerThreads = new Guid("b0c8bf60-16f7-4951-a30b-1db1609293d6");
    static readonly Guid MF_XVP_DISABLE_FRC = new Guid("2c0afa19-7a97-4d5a-9ee8-16d4fc518d8c");
    static readonly Guid MFT_CATEGORY_VIDEO_PROCESSOR = new Guid("302ea3fc-aa5f-47f9-9f7a-c2188bb16302");
    static readonly Guid MFT_CATEGORY_VIDEO_ENCODER = new Guid("f79eac7d-e545-4387-bdee-d647d7bde42a");
    static readonly Guid MFT_ENUM_HARDWARE_URL_Attribute = new Guid("2fb866ac-b078-4942-ab6c-003d05cda674");
    static readonly Guid MFT_FRIENDLY_NAME_Attribute = new Guid("314ffbae-5b41-4c95-9c19-4e7d586face3");
    static readonly Guid MFT_ENUM_HARDWARE_VENDOR_ID_Attribute = new Guid("3aecb0cc-035b-4bcc-8185-2b8d551ef3af");
    static readonly Guid MFT_TRANSFORM_CLSID_Attribute = new Guid("6821c42b-65a4-4e82-99bc-9a88205ecd0c");

    static MFStartupFn mfStartup; static MFShutdownFn mfShutdown; static MFCreateAttributesFn mfCreateAttributes;
    static MFCreateMediaTypeFn mfCreateMediaType; static MFCreateMemoryBufferFn mfCreateMemoryBuffer; static MFCreateSampleFn mfCreateSample;
    static MFCopyImageFn mfCopyImage; static MFCreateFileFn mfCreateFile; static MFTGetInfoFn mftGetInfo; static MFCreateSinkWriterFromURLFn mfCreateSinkWriter;

    readonly string path;
    readonly int width, height, fps, stride;
    readonly long interval;
    IMFSinkWriterEx writer;
    IMFByteStream stream;
    IMFSample pendingSample, heldSample;
    long pendingTime = -1, origin = -1, lastTime = -1;
    int accepted;
    bool started, finished, closed;
    public int Frames { get; private set; }
    public bool Committed { get; private set; }
    public string Encoder { get; private set; }
    public bool RealTimestamps { get; private set; }
    public int Bitrate { get; private set; }
    public bool Hardware { get; private set; }
    public string HardwareError { get; private set; }
    public bool FastStart { get; private set; }

    public static int DefaultBitrate(int width, int height, int fps) {
        double b = (double)width * height * fps * 0.25;
        return (int)Math.Max(500000, Math.Min(6000000, b));
    }

    public WinMp4Writer(string path, int width, int height, int fps) : this(path, width, height, fps, 0, false) { }

    public WinMp4Writer(string path, int width, int height, int fps, int bitrate, bool allowHardware) {
        if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
            throw new WinMp4Exception("H.264 needs an even, positive frame size (got " + width + "x" + height + ")");
        this.path = Path.GetFullPath(path);
        this.width = width;
        this.height = height;
        this.fps = Math.Max(1, fps);
        stride = width * 4;
        interval = 10000000L / this.fps;
        Bitrate = bitrate > 0 ? bitrate : DefaultBitrate(width, height, this.fps);
        try {
            Load();
            Check(mfStartup(MF_VERSION, MFSTARTUP_LITE), "MFStartup");
            started = true;
            if (allowHardware) {
                try {
                    Open(true);
                } catch (Exception e) {
                    HardwareError = e.Message;
                    Open(false);
                    Encoder += " (GPU encoder failed: " + HardwareError + ")";
                }
            } else {
                Open(false);
            }
        } catch (Exception e) {
            Dispose();
            try { File.Delete(this.path); } catch { }
            if (e is WinMp4Exception) throw;
            throw new WinMp4Exception(e.GetType().Name + ": " + e.Message);
        }
    }

    static T Proc<T>(IntPtr module, string name) where T : class {
        IntPtr p = GetProcAddress(module, name);
        if (p == IntPtr.Zero) throw new WinMp4Exception(name + " not found");
        return Marshal.GetDelegateForFunctionPointer(p, typeof(T)) as T;
    }

    static void Load() {
        if (mfStartup != null) return;
        IntPtr plat = LoadLibraryW("mfplat.dll");
        if (plat == IntPtr.Zero) throw new WinMp4Exception("Media Foundation is not installed on this Windows (mfplat.dll not found)");
        if (GetProcAddress(plat, "MFStartup") == IntPtr.Zero) throw new WinMp4Exception("Media Foundation on this Windows is too old (MFStartup not found)");
        IntPtr rw = LoadLibraryW("mfreadwrite.dll");
        if (rw == IntPtr.Zero) throw new WinMp4Exception("Media Foundation is not installed on this Windows (mfreadwrite.dll not found)");
        mfShutdown = Proc<MFShutdownFn>(plat, "MFShutdown");
        mfCreateAttributes = Proc<MFCreateAttributesFn>(plat, "MFCreateAttributes");
        mfCreateMediaType = Proc<MFCreateMediaTypeFn>(plat, "MFCreateMediaType");
        mfCreateMemoryBuffer = Proc<MFCreateMemoryBufferFn>(plat, "MFCreateMemoryBuffer");
        mfCreateSample = Proc<MFCreateSampleFn>(plat, "MFCreateSample");
        mfCopyImage = Proc<MFCopyImageFn>(plat, "MFCopyImage");
        mfCreateFile = Proc<MFCreateFileFn>(plat, "MFCreateFile");
        mftGetInfo = Proc<MFTGetInfoFn>(plat, "MFTGetInfo");
        mfCreateSinkWriter = Proc<MFCreateSinkWriterFromURLFn>(rw, "MFCreateSinkWriterFromURL");
        mfStartup = Proc<MFStartupFn>(plat, "MFStartup");
    }

    static void Check(int hr, string call) {
        if (hr < 0) throw new WinMp4Exception(call + " failed (HRESULT 0x" + hr.ToString("X8") + ")");
    }

    static long Pack(int hi, int lo) { return ((long)hi << 32) | (uint)lo; }

    void CloseWriter() {
        if (writer != null) { Marshal.ReleaseComObject(writer); writer = null; }
        if (stream != null) { stream.Close(); Marshal.ReleaseComObject(stream); stream = null; }
    }

    void Open(bool hardware) {
        CloseWriter();
        try { File.Delete(path); } catch { }
        IMFAttributes attrs;
        Check(mfCreateAttributes(out attrs, 2), "MFCreateAttributes");
        Guid k = MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS; Check(attrs.SetUINT32(ref k, hardware ? 1 : 0), "SetUINT32");
        k = MF_TRANSCODE_CONTAINERTYPE; Guid v = MFTranscodeContainerType_MPEG4; Check(attrs.SetGUID(ref k, ref v), "SetGUID");
        // Write access, replacing a file: closing the stream is the writer's own job.
        Check(mfCreateFile(2, 4, 0, path, out stream), "MFCreateFile");
        Check(mfCreateSinkWriter(path, stream, attrs, out writer), "MFCreateSinkWriterFromURL");

        IMFMediaType output;
        Check(mfCreateMediaType(out output), "MFCreateMediaType");
        SetVideoBasics(output, MFVideoFormat_H264);
        k = MF_MT_AVG_BITRATE; Check(output.SetUINT32(ref k, Bitrate), "SetUINT32");
        k = MF_MT_MPEG2_PROFILE; Check(output.SetUINT32(ref k, 100), "SetUINT32");
        int index;
        Check(writer.AddStream(output, out index), "AddStream");

        IMFMediaType input;
        Check(mfCreateMediaType(out input), "MFCreateMediaType");
        SetVideoBasics(input, MFVideoFormat_RGB32);
        k = MF_MT_DEFAULT_STRIDE; Check(input.SetUINT32(ref k, -stride), "SetUINT32");
        IMFAttributes enc;
        Check(mfCreateAttributes(out enc, 5), "MFCreateAttributes");
        k = CODECAPI_AVEncCommonRateControlMode; enc.SetUINT32(ref k, 3);
        k = CODECAPI_AVEncCommonQuality; enc.SetUINT32(ref k, 70);
        k = CODECAPI_AVEncMPVGOPSize; enc.SetUINT32(ref k, fps * 5);
        k = CODECAPI_AVEncMPVDefaultBPictureCount; enc.SetUINT32(ref k, 0);
        k = CODECAPI_AVEncNumWorkerThreads; enc.SetUINT32(ref k, Math.Max(1, Math.Min(4, Environment.ProcessorCount)));
        if (writer.SetInputMediaType(index, input, enc) < 0) {
            Check(writer.SetInputMediaType(index, input, null), "SetInputMediaType");
        }
        RealTimestamps = DisableFrameRateConversion();
        Check(writer.BeginWriting(), "BeginWriting");
        accepted = 0;
        Hardware = hardware;
        Encoder = DescribeEncoder(hardware);
    }

    void SetVideoBasics(IMFMediaType t, Guid subtype) {
        Guid k = MF_MT_MAJOR_TYPE; Guid v = MFMediaType_Video; Check(t.SetGUID(ref k, ref v), "SetGUID");
        k = MF_MT_SUBTYPE; v = subtype; Check(t.SetGUID(ref k, ref v), "SetGUID");
        k = MF_MT_INTERLACE_MODE; Check(t.SetUINT32(ref k, 2), "SetUINT32");
        k = MF_MT_FRAME_SIZE; Check(t.SetUINT64(ref k, Pack(width, height)), "SetUINT64");
        k = MF_MT_FRAME_RATE; Check(t.SetUINT64(ref k, Pack(fps, 1)), "SetUINT64");
        k = MF_MT_PIXEL_ASPECT_RATIO; Check(t.SetUINT64(ref k, Pack(1, 1)), "SetUINT64");
    }

    IMFTransform TransformOf(Guid wanted) {
        for (int i = 0; i < 8; i++) {
            Guid category;
            IMFTransform t;
            if (writer.GetTransformForStream(0, i, out category, out t) < 0) break;
            if (category == wanted) return t;
            if (t != null) Marshal.ReleaseComObject(t);
        }
        return null;
    }

    // The colour converter ahead of the encoder would snap frame times to a 1/fps grid.
    bool DisableFrameRateConversion() {
        try {
            IMFTransform t = TransformOf(MFT_CATEGORY_VIDEO_PROCESSOR);
            if (t == null) return false;
            IMFAttributes a;
            if (t.GetAttributes(out a) < 0 || a == null) return false;
            Guid k = MF_XVP_DISABLE_FRC;
            return a.SetUINT32(ref k, 1) >= 0;
        } catch {
            return false;
        }
    }

    static string Printable(string s) {
        if (s == null) return "";
        var sb = new StringBuilder();
        foreach (char c in s) if (c >= 32 && c < 127) sb.Append(c);
        return sb.ToString().Trim();
    }

    string AttributeString(IMFAttributes a, Guid key) {
        IntPtr p; int n;
        if (a.GetAllocatedString(ref key, out p, out n) < 0) return null;
        try { return Marshal.PtrToStringUni(p, n); } finally { CoTaskMemFree(p); }
    }

    string DescribeEncoder(bool hardware) {
        string fallback = hardware ? "hardware allowed" : "software";
        try {
            IMFTransform t = TransformOf(MFT_CATEGORY_VIDEO_ENCODER);
            if (t == null) return fallback;
            IMFAttributes a;
            if (t.GetAttributes(out a) < 0 || a == null) return "software";
            int len;
            Guid k = MFT_ENUM_HARDWARE_URL_Attribute;
            if (a.GetStringLength(ref k, out len) < 0) return "software";
            string name = null;
            Guid clsid;
            k = MFT_TRANSFORM_CLSID_Attribute;
            if (a.GetGUID(ref k, out clsid) >= 0) {
                IntPtr p;
                if (mftGetInfo(clsid, out p, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero) >= 0 && p != IntPtr.Zero) {
                    name = Printable(Marshal.PtrToStringUni(p));
                    CoTaskMemFree(p);
                }
            }
            if (string.IsNullOrEmpty(name)) name = Printable(AttributeString(a, MFT_FRIENDLY_NAME_Attribute));
            if (string.IsNullOrEmpty(name)) name = Printable(AttributeString(a, MFT_ENUM_HARDWARE_VENDOR_ID_Attribute));
            return string.IsNullOrEmpty(name) ? "hardware" : "hardware: " + name;
        } catch {
            return fallback;
        }
    }

    public void AddFrame(Bitmap frame, long timestamp) {
        if (finished || closed) throw new WinMp4Exception("The MP4 writer is closed");
        if (origin < 0) origin = timestamp;
        long time = timestamp - origin;
        if (time <= lastTime) time = lastTime + 1;
        lastTime = time;
        IMFMediaBuffer buffer;
        Check(mfCreateMemoryBuffer(stride * height, out buffer), "MFCreateMemoryBuffer");
        IntPtr dest; int max, cur;
        Check(buffer.Lock(out dest, out max, out cur), "Lock");
        var data = frame.LockBits(new Rectangle(0, 0, width, height), ImageLockMode.ReadOnly, PixelFormat.Format32bppArgb);
        try {
            // Bottom-up rows, as the negative default stride says.
            Check(mfCopyImage(dest, stride, IntPtr.Add(data.Scan0, (height - 1) * data.Stride), -data.Stride, stride, height), "MFCopyImage");
        } finally {
            frame.UnlockBits(data);
            buffer.Unlock();
        }
        Check(buffer.SetCurrentLength(stride * height), "SetCurrentLength");
        IMFSample sample;
        Check(mfCreateSample(out sample), "MFCreateSample");
        Check(sample.AddBuffer(buffer), "AddBuffer");
        Check(sample.SetSampleTime(time), "SetSampleTime");
        if (pendingSample != null) {
            pendingSample.SetSampleDuration(time - pendingTime);
            WriteSample(pendingSample);
        }
        pendingSample = sample;
        pendingTime = time;
        Frames++;
    }

    void WriteSample(IMFSample sample) {
        int hr = writer.WriteSample(0, sample);
        if (hr < 0) {
            if (Hardware && !Committed) {
                SwitchToSoftware(call: "WriteSample", hr: hr, failing: sample);
                return;
            }
            Check(hr, "WriteSample");
        }
        Accepted(sample);
    }

    void Accepted(IMFSample sample) {
        accepted++;
        if (!Hardware || accepted >= 2) {
            Committed = true;
            heldSample = null;
        } else if (heldSample == null) {
            heldSample = sample;
        }
    }

    void SwitchToSoftware(string call, int hr, IMFSample failing) {
        HardwareError = call + " failed (HRESULT 0x" + hr.ToString("X8") + ")";
        IMFSample held = heldSample;
        heldSample = null;
        try {
            Open(false);
        } catch (Exception e) {
            throw new WinMp4Exception("GPU encoder failed (" + HardwareError + "); software encoder failed too (" + e.Message + ")");
        }
        Encoder += " (GPU encoder failed: " + HardwareError + ")";
        if (held != null && held != failing) { Check(writer.WriteSample(0, held), "WriteSample"); Accepted(held); }
        if (failing != null) { Check(writer.WriteSample(0, failing), "WriteSample"); Accepted(failing); }
    }

    public void Finish() { Finish(-1); }

    public void Finish(long endTimestamp) {
        if (finished) return;
        if (pendingSample != null) {
            long duration = interval;
            if (endTimestamp >= 0 && origin >= 0) duration = Math.Max(duration, endTimestamp - origin - pendingTime);
            pendingSample.SetSampleDuration(duration);
            WriteSample(pendingSample);
            pendingSample = null;
        }
        int hr = writer.Finalize_();
        if (hr < 0 && Hardware && !Committed && heldSample != null) {
            SwitchToSoftware("Finalize", hr, null);
            hr = writer.Finalize_();
        }
        Check(hr, "Finalize");
        Committed = true;
        finished = true;
        heldSample = null;
        CloseWriter();
        FastStart = MoveIndexToFront(path);
    }

    static void Put32(byte[] b, int at, uint v) { b[at] = (byte)(v >> 24); b[at + 1] = (byte)(v >> 16); b[at + 2] = (byte)(v >> 8); b[at + 3] = (byte)v; }
    static uint Get32(byte[] b, int at) { return (uint)(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]); }
    static ulong Get64(byte[] b, int at) { return (ulong)Get32(b, at) << 32 | Get32(b, at + 4); }

    // Adds `shift` to every chunk offset below `from` in `box` (its children start at `at`).
    static bool ShiftChunkOffsets(byte[] box, int at, int end, long shift, long mdatPos, long moovPos) {
        while (at + 8 <= end) {
            long size = Get32(box, at);
            string type = Encoding.ASCII.GetString(box, at + 4, 4);
            if (size < 8 || at + size > end) return false;
            int body = at + 8;
            if (type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
                if (!ShiftChunkOffsets(box, body, (int)(at + size), shift, mdatPos, moovPos)) return false;
            } else if (type == "stco" || type == "co64") {
                bool wide = type == "co64";
                uint count = Get32(box, body + 4);
                int entry = body + 8;
                int width = wide ? 8 : 4;
                if (entry + (long)count * width > at + size) return false;
                for (uint i = 0; i < count; i++, entry += width) {
                    long offset = wide ? (long)Get64(box, entry) : Get32(box, entry);
                    if (offset < mdatPos || offset > moovPos) return false;
                    long moved = offset + shift;
                    if (wide) {
                        Put32(box, entry, (uint)(moved >> 32));
                        Put32(box, entry + 4, (uint)moved);
                    } else {
                        if (moved > uint.MaxValue) return false;
                        Put32(box, entry, (uint)moved);
                    }
                }
            }
            at += (int)size;
        }
        return true;
    }

    // Rewrites the file with its index ahead of the media data, so a browser can start playing
    // before the whole file has arrived. Best effort: on any doubt the file stays as written.
    public static bool MoveIndexToFront(string path) {
        string copy = path + ".faststart";
        try {
            long moovPos = -1, moovSize = 0, mdatPos = -1;
            using (var f = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read)) {
                long length = f.Length, pos = 0;
                var head = new byte[16];
                while (pos < length) {
                    f.Position = pos;
                    if (f.Read(head, 0, 8) < 8) return false;
                    long size = Get32(head, 0);
                    string type = Encoding.ASCII.GetString(head, 4, 4);
                    if (size == 1) {
                        if (f.Read(head, 8, 8) < 8) return false;
                        size = (long)Get64(head, 8);
                    } else if (size == 0) {
                        size = length - pos;
                    }
                    if (size < 8 || pos + size > length) return false;
                    if (type == "moov") {
                        if (moovPos >= 0) return false;
                        moovPos = pos;
                        moovSize = size;
                    } else if (type == "mdat" && mdatPos < 0) {
                        mdatPos = pos;
                    }
                    pos += size;
                }
                if (moovPos < 0 || mdatPos < 0) return false;
                if (moovPos < mdatPos) return true;
                if (moovSize > 256L << 20) return false;
                var moov = new byte[moovSize];
                f.Position = moovPos;
                if (f.Read(moov, 0, moov.Length) != moov.Length) return false;
                if (!ShiftChunkOffsets(moov, 8, moov.Length, moovSize, mdatPos, moovPos)) return false;
                using (var o = new FileStream(copy, FileMode.Create, FileAccess.Write)) {
                    var buf = new byte[1 << 20];
                    Action<long, long> copyRange = (from, to) => {
                        f.Position = from;
                        long left = to - from;
                        while (left > 0) {
                            int n = f.Read(buf, 0, (int)Math.Min(buf.Length, left));
                            if (n <= 0) throw new IOException("short read");
                            o.Write(buf, 0, n);
                            left -= n;
                        }
                    };
                    copyRange(0, mdatPos);
                    o.Write(moov, 0, moov.Length);
                    copyRange(mdatPos, moovPos);
                    copyRange(moovPos + moovSize, length);
                    if (o.Length != length) throw new IOException("the rewritten file has another length");
                }
            }
            File.Delete(path);
            File.Move(copy, path);
            return true;
        } catch {
            if (!File.Exists(path) && File.Exists(copy)) {
                try { File.Move(copy, path); } catch { }
            }
            try { if (File.Exists(copy)) File.Delete(copy); } catch { }
            return false;
        }
    }

    public void Dispose() {
        pendingSample = null;
        heldSample = null;
        try { CloseWriter(); } catch { }
        closed = true;
        if (started) {
            started = false;
            try { mfShutdown(); } catch { }
        }
    }
}
'@

# Whatever fails ends in one failure line and exit status 1.
try {
    if ([Console]::IsOutputRedirected) {
        [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
    }
    Add-Type -AssemblyName System.Windows.Forms
    Add-Type -AssemblyName System.Drawing
    # Every class in one compile: each Add-Type starts the compiler again.
    if (-not ('WinMp4Writer' -as [type])) {
        Add-Type -TypeDefinition $source -ReferencedAssemblies 'System.Drawing.dll'
    }
    [WinRecDpi]::Enable()

    $rect = [System.Windows.Forms.SystemInformation]::VirtualScreen
    if ($rect.Width -le 0 -or $rect.Height -le 0) { $rect = [System.Windows.Forms.Screen]::PrimaryScreen.Bounds }

    $folder = Join-Path (Get-Location).Path 'web\static\snapshots'
    if (-not (Test-Path -LiteralPath $folder)) { New-Item -ItemType Directory -Path $folder -Force | Out-Null }
    $stamp = [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
    $random = [Guid]::NewGuid().ToString('N').Substring(0, 8)

    if ($Mode -ieq 'screenshot') {
        $name = "winshot_${stamp}_${random}.png"
        $path = if ($OutputPath) { $OutputPath } else { Join-Path $folder $name }
        if ($OutputPath) { $name = Split-Path -Leaf $OutputPath }
        $bmp = New-Object System.Drawing.Bitmap $rect.Width, $rect.Height, ([System.Drawing.Imaging.PixelFormat]::Format32bppArgb)
        try {
            try {
                $why = [WinRecDesktop]::Unavailable()
                if ($why) { throw (New-Object WinRecDesktopUnavailableException $why) }
                $g = [System.Drawing.Graphics]::FromImage($bmp)
                try {
                    $g.CopyFromScreen($rect.Left, $rect.Top, 0, 0, $rect.Size, [System.Drawing.CopyPixelOperation]::SourceCopy)
                } finally {
                    $g.Dispose()
                }
            } catch {
                if (Test-DesktopUnavailable $_) {
                    throw 'Windows screen capture requires an active, unlocked desktop session (the workstation is currently locked or display is disconnected).'
                }
                throw
            }
            $bmp.Save($path, [System.Drawing.Imaging.ImageFormat]::Png)
        } finally {
            $bmp.Dispose()
        }
        Write-Result ([ordered]@{
            success = $true; mode = 'screenshot'; name = $name; url = '/static/snapshots/' + $name
            width = $rect.Width; height = $rect.Height; bytes = (Get-Item -LiteralPath $path).Length; label = $Label
        })
        exit 0
    }

    # Recording set-up.
    $Duration = [Math]::Max(1, [Math]::Min(3600, $Duration))
    $Fps = [Math]::Max(1, [Math]::Min(15, $Fps))
    $format = $Format.Trim().ToLowerInvariant()
    if ($format -ne 'mp4' -and $format -ne 'gif') { throw "Unsupported -Format '$Format' for a recording (use mp4 or gif)." }
    $encoderChoice = $Encoder.Trim().ToLowerInvariant()
    if ($encoderChoice -ne 'software' -and $encoderChoice -ne 'hardware') { throw "Unsupported -Encoder '$Encoder' (use software or hardware)." }
    if (-not ($Scale -gt 0) -or $Scale -gt 1.0) { $Scale = 0.75 }
    $script:path = if ($OutputPath) { $OutputPath } else { Join-Path $folder "winrec_${stamp}_${random}.$format" }
    $script:name = Split-Path -Leaf $script:path

    function Get-RecordSize {
        param([string]$For)
        $s = $Scale
        if ($For -eq 'mp4') {
            $fit = [Math]::Min(4096 / ($rect.Width * $s), 2304 / ($rect.Height * $s))
        } else {
            $fit = 1280 / ([Math]::Max($rect.Width, $rect.Height) * $s)
        }
        if ($fit -lt 1) { $s = $s * $fit }
        $w = [Math]::Max(2, [int][Math]::Round($rect.Width * $s, [MidpointRounding]::ToEven))
        $h = [Math]::Max(2, [int][Math]::Round($rect.Height * $s, [MidpointRounding]::ToEven))
        if ($w % 2) { $w++ }
        if ($h % 2) { $h++ }
        return @($w, $h)
    }

    function Set-FrameBitmaps {
        param([string]$For)
        $size = Get-RecordSize $For
        $old = $script:frame
        $script:frame = New-Object System.Drawing.Bitmap $size[0], $size[1], ([System.Drawing.Imaging.PixelFormat]::Format32bppArgb)
        if ($old -ne $null) {
            # The frame already captured carries over into the new size.
            $g = [System.Drawing.Graphics]::FromImage($script:frame)
            $g.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBilinear
            $g.DrawImage($old, 0, 0, $size[0], $size[1])
            $g.Dispose()
            $old.Dispose()
        }
        if ($script:full -ne $null) { $script:full.Dispose(); $script:full = $null }
        if ($size[0] -ne $rect.Width -or $size[1] -ne $rect.Height) {
            $script:full = New-Object System.Drawing.Bitmap $rect.Width, $rect.Height, ([System.Drawing.Imaging.PixelFormat]::Format32bppArgb)
        }
        $script:interp = if ($size[0] * 2 -lt $rect.Width -or $size[1] * 2 -lt $rect.Height) {
            [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBilinear
        } else {
            [System.Drawing.Drawing2D.InterpolationMode]::Bilinear
        }
    }

    $intervalMs = [int][Math]::Round(1000.0 / $Fps, [MidpointRounding]::AwayFromZero)
    $gifDelay = [Math]::Max(1, [int][Math]::Round($intervalMs / 10.0, [MidpointRounding]::ToEven))
    $ceilingMs = $Duration * 1000
    $script:fallback = $null
    $script:frame = $null
    $script:full = $null
    $script:writer = $null
    $script:format = $format

    function Switch-ToGif {
        param([string]$Reason)
        if ($script:writer -ne $null) { $script:writer.Dispose() }
        Remove-Item -LiteralPath $script:path -ErrorAction SilentlyContinue
        $script:fallback = $Reason
        $script:format = 'gif'
        $script:path = [System.IO.Path]::ChangeExtension($script:path, '.gif')
        $script:name = Split-Path -Leaf $script:path
        Set-FrameBitmaps 'gif'
        $script:writer = New-Object WinGifWriter $script:path, $gifDelay
    }

    function Add-RecordedFrame {
        param([long]$Timestamp)
        try {
            $script:writer.AddFrame($script:frame, $Timestamp)
        } catch {
            if ($script:format -ne 'mp4') { throw }
            if ($script:writer.Committed) { throw ('MP4 encoding failed: ' + (Get-ErrorText $_)) }
            Switch-ToGif ('H.264 encoder failed on the first frame: ' + (Get-ErrorText $_))
            $script:writer.AddFrame($script:frame, $Timestamp)
        }
    }

    function Set-UnavailableFrame {
        param([string]$Time)
        $w = $script:frame.Width
        $h = $script:frame.Height
        $g = [System.Drawing.Graphics]::FromImage($script:frame)
        try {
            $g.Clear([System.Drawing.Color]::FromArgb(255, 51, 43, 51))
            $g.TextRenderingHint = [System.Drawing.Text.TextRenderingHint]::AntiAlias
            $family = [System.Drawing.FontFamily]::GenericSansSerif
            $center = New-Object System.Drawing.StringFormat
            $center.Alignment = [System.Drawing.StringAlignment]::Center
            $titleFont = New-Object System.Drawing.Font $family, ([Math]::Max(12, $h / 18)), ([System.Drawing.FontStyle]::Bold), ([System.Drawing.GraphicsUnit]::Pixel)
            $textFont = New-Object System.Drawing.Font $family, ([Math]::Max(10, $h / 36)), ([System.Drawing.FontStyle]::Regular), ([System.Drawing.GraphicsUnit]::Pixel)
            $bottom = New-Object System.Drawing.StringFormat
            $bottom.Alignment = [System.Drawing.StringAlignment]::Center
            $bottom.LineAlignment = [System.Drawing.StringAlignment]::Far
            $g.DrawString('Desktop not available', $titleFont, [System.Drawing.Brushes]::White, (New-Object System.Drawing.RectangleF 0, 0, $w, ($h / 2)), $bottom)
            $brush = New-Object System.Drawing.SolidBrush ([System.Drawing.Color]::FromArgb(255, 204, 213, 204))
            $text = 'Not captured from ' + $Time + ': the workstation was locked, a screen saver was running or another desktop was showing.'
            $g.DrawString($text, $textFont, $brush, (New-Object System.Drawing.RectangleF ($w * 0.1), ($h / 2 + $h / 30), ($w * 0.8), ($h / 2)), $center)
            $brush.Dispose(); $titleFont.Dispose(); $textFont.Dispose()
        } finally {
            $g.Dispose()
        }
    }

    $completed = $false
    try {
        Set-FrameBitmaps $format
        if ($format -eq 'mp4') {
            try {
                $script:writer = New-Object WinMp4Writer $script:path, $script:frame.Width, $script:frame.Height, $Fps, 0, ($encoderChoice -eq 'hardware')
            } catch {
                Switch-ToGif ('H.264 encoder unavailable: ' + (Get-ErrorText $_))
            }
        } else {
            $script:writer = New-Object WinGifWriter $script:path, $gifDelay
        }

        $simulated = Get-SimulatedFailures
        $attempts = 0
        $good = 0
        $activeIntervals = 0
        $activeTicks = [long]0
        $pauses = 0
        $pausedTicks = [long]0
        $pauseStart = [long]-1
        $pauseReason = $null
        $prevGood = $false
        $prevGoodTicks = [long]0
        $stopped = 'duration'
        $clock = [System.Diagnostics.Stopwatch]::StartNew()
        $nextMs = 0
        while ($true) {
            $now = $clock.ElapsedMilliseconds
            if ($now -lt $nextMs) {
                Start-Sleep -Milliseconds ($nextMs - $now)
            } elseif ($now - $nextMs -gt $intervalMs) {
                $nextMs = $now # a busy machine does not burst frames to catch up
            }
            $nextMs += $intervalMs
            $ticks = [long]($clock.Elapsed.Ticks)
            $attempts++
            $captured = $false
            $failure = $null
            try {
                if ($simulated -ne $null -and $attempts -ge $simulated[0] -and $attempts -le $simulated[1]) {
                    throw (New-Object System.ComponentModel.Win32Exception 6)
                }
                $why = [WinRecDesktop]::Unavailable()
                if ($why) { throw (New-Object WinRecDesktopUnavailableException $why) }
                $target = if ($script:full -ne $null) { $script:full } else { $script:frame }
                $g = [System.Drawing.Graphics]::FromImage($target)
                try {
                    $g.CopyFromScreen($rect.Left, $rect.Top, 0, 0, $rect.Size, [System.Drawing.CopyPixelOperation]::SourceCopy)
                } finally {
                    $g.Dispose()
                }
                if ($script:full -ne $null) {
                    $g = [System.Drawing.Graphics]::FromImage($script:frame)
                    $g.InterpolationMode = $script:interp
                    $g.DrawImage($script:full, 0, 0, $script:frame.Width, $script:frame.Height)
                    $g.Dispose()
                }
                $captured = $true
            } catch {
                $failure = $_
            }
            if (-not $captured) {
                if ($good -eq 0) {
                    if (Test-DesktopUnavailable $failure) {
                        throw 'Windows screen recording requires an active, unlocked desktop session (the workstation is currently locked or display is disconnected).'
                    }
                    throw $failure
                }
                if ($pauseStart -lt 0) {
                    $pauses++
                    $pauseStart = $ticks
                    if ($pauseReason -eq $null) { $pauseReason = Get-ErrorText $failure }
                    Set-UnavailableFrame ([DateTime]::Now.ToString('HH:mm:ss', [Globalization.CultureInfo]::InvariantCulture))
                    Add-RecordedFrame $ticks
                }
                $prevGood = $false
            } else {
                if ($pauseStart -ge 0) {
                    $pausedTicks += $ticks - $pauseStart
                    $pauseStart = -1
                }
                if ($prevGood) {
                    $activeTicks += $ticks - $prevGoodTicks
                    $activeIntervals++
                }
                $prevGood = $true
                $prevGoodTicks = $ticks
                $good++
                Add-RecordedFrame $ticks
            }
            # After the capture, so the first frame is always taken.
            if (-not [string]::IsNullOrWhiteSpace($StopFile) -and (Test-Path -LiteralPath $StopFile)) {
                $stopped = 'stop'
                break
            }
            if ($clock.ElapsedMilliseconds -ge $ceilingMs) { break }
        }
        $endTicks = [long]($clock.Elapsed.Ticks)
        $clock.Stop()
        if ($pauseStart -ge 0) { $pausedTicks += $endTicks - $pauseStart }
        try {
            $script:writer.Finish($endTicks)
        } catch {
            if ($script:format -ne 'mp4') { throw }
            if ($script:writer.Committed) { throw ('MP4 encoding failed: ' + (Get-ErrorText $_)) }
            Switch-ToGif ('H.264 encoder failed on the first frame: ' + (Get-ErrorText $_))
            $script:writer.AddFrame($script:frame, $endTicks)
            $script:writer.Finish($endTicks)
        }
        $completed = $true
    } finally {
        if ($script:writer -ne $null) { $script:writer.Dispose() }
        if (-not $completed) { Remove-Item -LiteralPath $script:path -ErrorAction SilentlyContinue }
    }

    $result = [ordered]@{
        success = $true; mode = 'record'; name = $script:name; url = '/static/snapshots/' + $script:name
        width = $script:frame.Width; height = $script:frame.Height
        bytes = (Get-Item -LiteralPath $script:path).Length; label = $Label
        duration = [Math]::Round($endTicks / 10000000.0, 1); frames = $script:writer.Frames
        fpsRequested = $Fps; format = $script:format; stopped = $stopped
    }
    if ($activeIntervals -gt 0 -and $activeTicks -gt 0) {
        $achieved = [Math]::Round($activeIntervals * 10000000.0 / $activeTicks, 2, [MidpointRounding]::ToEven)
        $result.fpsAchieved = $achieved
        $result.fps = [Math]::Max(1, [int][Math]::Round($achieved, [MidpointRounding]::AwayFromZero))
    } else {
        $result.fps = $Fps
    }
    if ($pauses -gt 0) {
        $result.paused = $pauses
        $result.pausedSeconds = [Math]::Round($pausedTicks / 10000000.0, 1)
        $result.pauseReason = $pauseReason
    }
    if ($script:fallback) { $result.fallback = $script:fallback }
    if ($script:format -eq 'mp4') { $result.encoder = $script:writer.Encoder }
    $script:frame.Dispose()
    if ($script:full -ne $null) { $script:full.Dispose() }
    Write-Result $result
    exit 0
} catch {
    Write-Result ([ordered]@{ success = $false; error = (Get-ErrorText $_) })
    exit 1
}
