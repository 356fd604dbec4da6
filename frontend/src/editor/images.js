// Choosing, checking, shrinking and uploading images for the editor.
import { apiFetch } from '../api/http.js'

const TYPES = ['image/jpeg', 'image/jpg', 'image/png', 'image/gif', 'image/webp']
const MAX_SIDE = 1920

export function selectImageFile() {
  return new Promise((resolve, reject) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.accept = 'image/*'
    input.addEventListener('change', () => {
      if (input.files && input.files.length) resolve(input.files)
      else reject(new Error('No file selected'))
    })
    input.addEventListener('cancel', () => reject(new Error('File selection cancelled')))
    input.click()
  })
}

export const isValidImageType = (file) => TYPES.includes(file?.type)
export const getFileSizeKB = (file) => file.size / 1024
export const getImageDisplayWidth = (width, height) => (width >= height ? '90%' : '50%')
export const fileNameStem = (name) => String(name ?? '').replace(/\.[^.]*$/, '')

export function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(reader.result)
    reader.onerror = () => reject(reader.error ?? new Error('Failed to read file'))
    reader.readAsDataURL(file)
  })
}

function loadImage(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file)
    const img = new Image()
    img.onload = () => {
      URL.revokeObjectURL(url)
      resolve(img)
    }
    img.onerror = () => {
      URL.revokeObjectURL(url)
      reject(new Error('Failed to load image'))
    }
    img.src = url
  })
}

export async function getImageDimensions(file) {
  const img = await loadImage(file)
  return { width: img.naturalWidth, height: img.naturalHeight, aspectRatio: img.naturalWidth / img.naturalHeight }
}

const estimatedKB = (dataUrl) => (dataUrl.length * 3) / 4 / 1024

export async function compressImage(file, maxSizeKB = 500, quality = 0.8) {
  const img = await loadImage(file)
  const scale = Math.min(1, MAX_SIDE / Math.max(img.naturalWidth, img.naturalHeight))
  const canvas = document.createElement('canvas')
  canvas.width = Math.round(img.naturalWidth * scale)
  canvas.height = Math.round(img.naturalHeight * scale)
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('Canvas is not available')
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height)
  let data = canvas.toDataURL('image/jpeg', quality)
  const size = estimatedKB(data)
  if (size > maxSizeKB && quality > 0.1) {
    data = canvas.toDataURL('image/jpeg', Math.max(0.1, (quality * maxSizeKB) / size))
  }
  return data
}

export async function processImageForEditor(file, maxSizeKB = 500) {
  if (!isValidImageType(file)) throw new Error('Unsupported image type. Please use JPEG, PNG, GIF, or WebP.')
  const { width, height } = await getImageDimensions(file)
  const displayWidth = getImageDisplayWidth(width, height)
  let src
  if (getFileSizeKB(file) <= maxSizeKB) src = await fileToBase64(file)
  else {
    const tooLarge = () =>
      new Error(`Image is too large (${Math.round(getFileSizeKB(file))}KB). Please use an image smaller than ${maxSizeKB}KB.`)
    try {
      src = await compressImage(file, maxSizeKB)
    } catch {
      throw tooLarge()
    }
    if (estimatedKB(src) > maxSizeKB) throw tooLarge()
  }
  return { src, width: displayWidth, alt: fileNameStem(file.name) }
}

// Stores the image in the document's companion folder; gives its address.
export async function uploadImage(file, docPath) {
  const form = new FormData()
  form.append('image', file)
  form.append('docPath', docPath)
  const response = await apiFetch('/api/files/upload-image', { method: 'POST', body: form })
  if (!response.ok) {
    const error = new Error(`Failed to upload image: ${response.statusText}`)
    error.status = response.status
    throw error
  }
  const { url } = await response.json()
  return url
}

// The toolbar's image button.
export async function insertImageFromButton(editor, { settings = {}, docPath = '' } = {}) {
  let files
  try {
    files = await selectImageFile()
  } catch (err) {
    if (err.message === 'File selection cancelled') return
    window.alert(`Error selecting image: ${err.message}`)
    return
  }
  const file = files[0]
  try {
    if (settings.insertImageAsLink) {
      if (!docPath) throw new Error('Document path is required for linked images')
      const url = await uploadImage(file, docPath)
      const { width } = await getImageDimensions(file)
      editor.chain().focus().setResizableImage({ src: url, alt: file.name, width: Math.min(width, 500) }).run()
    } else {
      const record = await processImageForEditor(file, 500)
      editor.chain().focus().setResizableImage(record).run()
    }
  } catch (err) {
    window.alert(err.message)
  }
}
