// The remote access address as a QR picture, drawn in the page's own colours.
import QRCode from 'qrcode';

export const QR_SIZE = 120;
export const QR_DARK = '#c9a227';
export const QR_LIGHT = '#1a1a1e';

// A 120 px PNG of the address: level M, smallest version, automatic mask, a one-module quiet
// zone; each pixel takes the colour of the module under it, found by rounding down.
export async function qrImage(text) {
  const code = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const n = code.modules.size;
  const cells = n + 2;
  const canvas = document.createElement('canvas');
  canvas.width = QR_SIZE;
  canvas.height = QR_SIZE;
  const context = canvas.getContext('2d');
  const image = context.createImageData(QR_SIZE, QR_SIZE);
  const dark = [0xc9, 0xa2, 0x27];
  const light = [0x1a, 0x1a, 0x1e];
  for (let y = 0; y < QR_SIZE; y += 1) {
    const row = Math.floor((y * cells) / QR_SIZE) - 1;
    for (let x = 0; x < QR_SIZE; x += 1) {
      const column = Math.floor((x * cells) / QR_SIZE) - 1;
      const on = row >= 0 && row < n && column >= 0 && column < n && code.modules.get(row, column);
      const colour = on ? dark : light;
      const at = (y * QR_SIZE + x) * 4;
      image.data[at] = colour[0];
      image.data[at + 1] = colour[1];
      image.data[at + 2] = colour[2];
      image.data[at + 3] = 255;
    }
  }
  context.putImageData(image, 0, 0);
  return canvas.toDataURL('image/png');
}
