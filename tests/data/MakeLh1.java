// Codes a file as -lh1- with jlha's library and writes the stream twice: in
// an LHA archive (for LHA tools such as lhasa) and as the one LZH entry
// (method 2) of a SPIS archive.
//
//   java -cp /usr/share/java/jlha.jar MakeLh1.java INPUT OUT.lzh OUT.spis ENTRY
//
// tests/data/make_fixtures.py runs it for the lh1/ fixtures, bench/make_lzh_inputs.sh for the benchmark inputs.
import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

import jp.gr.java_conf.dangan.util.lha.CRC16;
import jp.gr.java_conf.dangan.util.lha.CompressMethod;
import jp.gr.java_conf.dangan.util.lha.LhaHeader;
import jp.gr.java_conf.dangan.util.lha.LhaOutputStream;
import jp.gr.java_conf.dangan.util.lha.LhaProperty;

public class MakeLh1 {
  public static void main(String[] args) throws IOException {
    byte[] input = Files.readAllBytes(Paths.get(args[0]));
    ByteArrayOutputStream coded = new ByteArrayOutputStream();
    try (OutputStream encoder = CompressMethod.connectEncoder(coded, CompressMethod.LH1, LhaProperty.getProperties())) {
      encoder.write(input);
    }
    byte[] stream = coded.toByteArray();
    writeLha(args[1], input, stream);
    writeSpis(args[2], args[3], input, stream);
  }

  static void writeLha(String path, byte[] input, byte[] stream) throws IOException {
    CRC16 crc = new CRC16();
    crc.update(input, 0, input.length);
    LhaHeader header = new LhaHeader(Paths.get(path).getFileName().toString().replace(".lzh", ".bin"));
    header.setCompressMethod(CompressMethod.LH1);
    header.setOriginalSize(input.length);
    header.setCompressedSize(stream.length);
    header.setCRC((int) crc.getValue());
    try (LhaOutputStream out = new LhaOutputStream(new FileOutputStream(path))) {
      out.putNextEntryAlreadyCompressed(header);
      out.write(stream);
      out.closeEntry();
    }
  }

  // Archive header (21 bytes), entry header (25 bytes), name, data; the
  // checksum of an entry without a key is the byte sum of its expanded bytes.
  static void writeSpis(String path, String entry, byte[] input, byte[] stream) throws IOException {
    byte[] name = entry.getBytes(StandardCharsets.ISO_8859_1);
    int sum = 0;
    for (byte b : input) sum += b & 0xFF;
    ByteBuffer head = ByteBuffer.allocate(21 + 25).order(ByteOrder.LITTLE_ENDIAN);
    head.put("SPIS\u001aLZH".getBytes(StandardCharsets.ISO_8859_1));
    head.putInt(input.length).put((byte) 1).putInt(0).putInt(0);
    head.putShort((short) name.length).putInt(0x5A8E6000).putShort((short) 0x20);
    head.putInt(input.length).putInt(stream.length).put((byte) 2).putInt(sum).putInt(0);
    try (OutputStream out = new FileOutputStream(path)) {
      out.write(head.array());
      out.write(name);
      out.write(stream);
    }
  }
}
