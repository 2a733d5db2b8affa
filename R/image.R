#' Show a DICOM image
#'
#' Draws one frame of an image, or a montage of several frames, with base
#' graphics: row 1 at the top, pixels as wide and tall as Pixel Spacing says
#' (square when it is absent), the file's window applied, MONOCHROME1 shown
#' inverted (high values dark), a grey palette for monochrome images and
#' colour for RGB (and YBR_FULL, converted to RGB; palette colour images
#' show their indices in grey). `plot()` and `image()` on a
#' pixel array from [dicom_read_pixels()] call this function;
#' `as.raster()` gives the displayed frame as a raster to draw or save
#' elsewhere.
#'
#' Windowing maps the modality values (stored values times Rescale Slope plus
#' Rescale Intercept, whether or not the array was read with `rescale = TRUE`)
#' to grey levels: values below `center - width / 2` are black, values above
#' `center + width / 2` white, linearly in between. A file may store several
#' windows (for a CT, say, soft tissue and lung); the first is used unless
#' `window` picks another by its position. Without a stored window the data
#' range of the frames shown is used. Colour images are shown as stored.
#'
#' @param x A pixel array from [dicom_read_pixels()], the path of a DICOM
#'   image file (only the frames shown are read), or a plain numeric matrix
#'   (rows x columns) or array (rows x columns x frames).
#' @param frame The frame to show, counting from 1, or several frames for a
#'   montage; `0` shows every frame.
#' @param window Which window: a position among the windows stored in the
#'   file (`1`, the default, is the first), `c(center, width)` for a window of
#'   your own, or `"range"` for the data range.
#' @param col Palette for monochrome images, darkest first: by default 256
#'   greys spaced evenly from black to white, so the window maps linearly.
#' @param main Title; by default the file name and the frames shown.
#' @param plane For a volume from [dicom_read_volume()]: `"axial"`,
#'   `"coronal"` or `"sagittal"` shows slices in that plane, whatever plane
#'   the series was acquired in, cut and turned by [dicom_volume_slice()],
#'   with the aspect ratio of the volume's `spacing`; `frame` then picks the
#'   volume of a 4-D array. `NULL` (the default) shows frames as stored.
#' @param slice With `plane`, the slice or slices (a montage) to show, as
#'   indices along the array axis that is cut; `NULL` shows the middle one.
#' @param ... Further arguments: for `dicom_image()` and the `plot()` method,
#'   graphical parameters passed to [graphics::plot.window()] (not `asp`,
#'   which Pixel Spacing sets); ignored by `as.raster()`.
#' @return `dicom_image()`, `plot()` and `image()` return the pixel array
#'   shown, invisibly (for a path, the array read from the file; with
#'   `plane`, the slices shown).
#'   `as.raster()` returns a [grDevices::as.raster()] raster of one frame,
#'   with attribute `window` (the `c(center, width)` used, `NULL` for colour).
#' @seealso [dicom_read_pixels()], [print.dicom_pixels()].
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' dicom_image(f)                    # soft-tissue window, the file's first
#' dicom_image(f, window = 2)        # lung window, the file's second
#' dicom_image(f, window = c(400, 2000))
#' ct <- dicom_read_pixels(f)
#' plot(ct)                          # the same as dicom_image(ct)
#' cine <- system.file("extdata", "cine_rle.dcm", package = "quandor")
#' dicom_image(cine, frame = 1:6)    # montage of an RGB cine loop
#' vol <- array(outer(outer(1:32, 1:32, "+"), 1:8, "*"), c(32, 32, 8))
#' attr(vol, "spacing") <- c(0.7, 0.7, 3)
#' dicom_image(vol, plane = "coronal", window = "range")  # 3 mm slices drawn tall
dicom_image <- function(x, frame = 1L, window = 1L, col = grDevices::grey(0:255 / 255), main = NULL,
                        plane = NULL, slice = NULL, ...) {
  if (!is.null(plane)) {
    if (is.character(x)) {
      abort_argument("`plane` needs a volume from dicom_read_volume(), not a file path.")
    }
    plane <- match_choice(plane, c("axial", "coronal", "sagittal"))
    volume <- 1L
    if (length(dim(x)) == 4L) {
      # With a plane, `frame` picks one volume of a 4-D series (0, "all", has no meaning here).
      volume <- check_whole_number(frame[1], "frame", min = 1, max = dim(x)[4])
    }
    views <- lapply(if (is.null(slice)) list(NULL) else as.list(slice),
                    function(s) dicom_volume_slice(x, plane, s, volume = volume))
    x <- stack_frames(views)
    frame <- seq_along(views)
    label <- sprintf("%s, slice %s", plane, paste(vapply(views, attr, 1L, "slice"), collapse = ", "))
  } else if (is.character(x)) {
    check_string(x)
    frames <- check_frames(frame)
    path <- x
    if (length(frames) == 1L && frames <= 0L) {
      x <- dicom_read_pixels(path)
    } else {
      # Only the frames shown are read, however many the file holds.
      x <- stack_frames(lapply(frames, function(k) dicom_read_pixels(path, frame = k)))
      frame <- seq_along(frames)
    }
    label <- basename(path)
    if (length(frames) == 1L && frames > 1L) label <- sprintf("%s, frame %d", label, frames)
  } else {
    label <- if (!is.null(attr(x, "file"))) basename(attr(x, "file")) else NULL
  }
  if (!is.null(slice) && is.null(plane)) abort_argument("`slice` needs `plane`.")
  px <- pixel_view(x)
  frames <- check_frames(frame, px$frames)
  check_palette(col)
  win <- if (px$colour) NULL else resolve_window(px, frames, window)
  rasters <- lapply(frames, function(k) frame_raster(px, k, win, col))

  n <- length(frames)
  ncol <- ceiling(sqrt(n))
  nrow <- ceiling(n / ncol)
  spacing <- attr(x, "pixel_spacing")
  asp <- if (length(spacing) >= 2 && all(is.finite(spacing[1:2])) && all(spacing[1:2] > 0)) spacing[1] / spacing[2] else 1
  if (is.null(main)) {
    main <- paste(c(label, if (px$frames > 1L) {
      if (n == 1L) sprintf("frame %d of %d", frames, px$frames) else sprintf("%d frames", n)
    }), collapse = ", ")
  }
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, ncol * px$columns), ylim = c(0, nrow * px$rows), asp = asp,
                        xaxs = "i", yaxs = "i", ...)
  for (i in seq_len(n)) {
    left <- ((i - 1L) %% ncol) * px$columns
    top <- (nrow - (i - 1L) %/% ncol) * px$rows
    graphics::rasterImage(rasters[[i]], left, top - px$rows, left + px$columns, top, interpolate = FALSE)
  }
  graphics::title(main = main)
  invisible(x)
}

#' @rdname dicom_image
#' @param y Unused.
#' @export
plot.dicom_pixels <- function(x, y, ...) {
  dicom_image(x, ...)
}

#' @rdname dicom_image
#' @importFrom graphics image
#' @export
image.dicom_pixels <- function(x, ...) {
  dicom_image(x, ...)
}

#' @rdname dicom_image
#' @importFrom grDevices as.raster
#' @export
as.raster.dicom_pixels <- function(x, frame = 1L, window = 1L, col = grDevices::grey(0:255 / 255), ...) {
  px <- pixel_view(x)
  frame <- check_frames(frame, px$frames)
  if (length(frame) != 1L) abort_argument("`frame` must be a single frame for as.raster().")
  check_palette(col)
  win <- if (px$colour) NULL else resolve_window(px, frame, window)
  r <- frame_raster(px, frame, win, col)
  attr(r, "window") <- win
  r
}

#' One-line summaries of pixel arrays
#'
#' A pixel array from [dicom_read_pixels()] has class `"dicom_pixels"`. It
#' prints as one line (dimensions, frames, modality, photometric
#' interpretation, value range and file) instead of every value; use
#' `unclass(x)` or a subset such as `x[1:4, 1:4]` to see values. Subsetting
#' returns a plain array without the class or the imaging attributes.
#' Arithmetic keeps the class, so `x - 1024` still prints as a summary.
#'
#' @param x A pixel array from [dicom_read_pixels()].
#' @param ... Unused.
#' @return `format()` gives the one-line text; `print()` returns `x`
#'   invisibly; `[` gives a plain vector, matrix or array.
#' @export
#' @examples
#' x <- dicom_read_pixels(system.file("extdata", "ct_small.dcm", package = "quandor"))
#' x
#' format(x)
#' x[30:33, 30:33]
format.dicom_pixels <- function(x, ...) {
  d <- dim(x)
  frames <- attr(x, "frames")
  values <- if (length(x) == 0L) "no values" else {
    # min() and max() read in place; range() and unclass() would copy.
    r <- suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
    sprintf("values %s to %s", format(r[1]), format(r[2]))
  }
  file <- attr(x, "file")
  paste0(
    "<DICOM pixels ", paste(d, collapse = " x "), ", ",
    if (!is.null(frames)) sprintf("%d frame%s, ", frames, if (identical(frames, 1L)) "" else "s"),
    paste(c(attr(x, "modality"), attr(x, "photometric")), collapse = " "), ", ",
    typeof(x), " ", values,
    if (isTRUE(attr(x, "rescaled"))) " (rescaled)",
    if (!is.null(file)) paste0(", ", basename(file)), ">"
  )
}

#' @rdname format.dicom_pixels
#' @export
print.dicom_pixels <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @rdname format.dicom_pixels
#' @export
`[.dicom_pixels` <- function(x, ...) {
  # R's own subsetting drops the class and imaging attributes without first
  # copying the whole array; x[] keeps them, so they go here.
  strip_pixel_attributes(NextMethod())
}

# ---- helpers ------------------------------------------------------------------

strip_pixel_attributes <- function(x) {
  a <- attributes(x)
  keep <- intersect(names(a), c("dim", "dimnames", "names"))
  if (length(keep) < length(a)) attributes(x) <- a[keep]
  x
}

# Single frames read one by one, as one array of those frames.
stack_frames <- function(parts) {
  if (length(parts) == 1L) return(parts[[1]])
  first <- parts[[1]]
  out <- unlist(lapply(parts, as.vector), use.names = FALSE)
  a <- attributes(first)
  a$dim <- c(a$dim, length(parts))
  a$frames <- length(parts)
  attributes(out) <- a
  out
}

check_frames <- function(frame, available = NULL) {
  if (!is.numeric(frame) || length(frame) == 0L || anyNA(frame) || any(frame != round(frame))) {
    abort_argument("`frame` must be whole numbers: frames counting from 1, or 0 for all.")
  }
  frame <- as.integer(frame)
  if (is.null(available)) return(frame)
  if (length(frame) == 1L && frame <= 0L) return(seq_len(available))
  if (any(frame < 1L | frame > available)) {
    abort_argument(sprintf("`frame` must lie between 1 and %d, the frames available.", available))
  }
  frame
}

check_palette <- function(col) {
  if (!is.character(col) || length(col) < 2L || anyNA(col)) {
    abort_argument("`col` must be a palette of at least two colours.")
  }
}

# What is needed to draw: the values as rows x columns x samples x frames,
# and how to read them. Plain matrices and arrays are monochrome frames.
pixel_view <- function(x) {
  if (!is.numeric(x) || length(dim(x)) < 2L) {
    abort_argument("`x` must be a pixel array from dicom_read_pixels(), a numeric matrix, or a file path.")
  }
  d <- dim(x)
  samples <- attr(x, "samples_per_pixel")
  if (is.null(samples)) samples <- 1L
  frames <- if (length(d) >= 3L) prod(d[-(1:2)]) %/% samples else 1L
  photometric <- attr(x, "photometric")
  if (is.null(photometric)) photometric <- "MONOCHROME2"
  slope <- attr(x, "rescale_slope")
  intercept <- attr(x, "rescale_intercept")
  rescale <- samples == 1L && !isTRUE(attr(x, "rescaled")) && !is.null(slope) && !is.null(intercept)
  bits <- attr(x, "bits_stored")
  list(
    x = x,
    rows = d[1], columns = d[2], samples = samples, frames = frames,
    colour = samples == 3L, photometric = photometric,
    slope = if (rescale) slope else 1, intercept = if (rescale) intercept else 0,
    windows = attr(x, "windows"), window_center = attr(x, "window_center"), window_width = attr(x, "window_width"),
    max_value = if (is.null(bits)) NA_real_ else 2^min(bits, 16) - 1
  )
}

# Frame k as a plain vector (rows fastest, then columns, then samples): only
# that frame is copied, however many the array holds.
frame_values <- function(px, k) {
  n <- px$rows * px$columns * px$samples
  .subset(px$x, seq.int((k - 1) * n + 1, length.out = n))
}

# c(center, width) in modality values.
resolve_window <- function(px, frames, window) {
  data_range <- function() {
    per_frame <- vapply(frames, function(k) {
      v <- frame_values(px, k)
      suppressWarnings(c(min(v, na.rm = TRUE), max(v, na.rm = TRUE)))
    }, numeric(2))
    r <- suppressWarnings(range(per_frame * px$slope + px$intercept, finite = TRUE))
    if (!all(is.finite(r))) r <- c(0, 1)
    # The linear window maps center - 0.5 - (width - 1) / 2 to black and
    # center - 0.5 + (width - 1) / 2 to white: these put them at the extremes.
    c(center = (r[1] + r[2]) / 2 + 0.5, width = r[2] - r[1] + 1)
  }
  if (identical(window, "range")) return(data_range())
  if (!is.numeric(window) || !(length(window) %in% 1:2) || anyNA(window)) {
    abort_argument("`window` must be a window's position, c(center, width), or \"range\".")
  }
  if (length(window) == 2L) {
    if (window[2] <= 0) abort_argument("`window` width must be positive.")
    return(c(center = window[[1]], width = window[[2]]))
  }
  windows <- px$windows
  if (is.null(windows) && !is.null(px$window_center) && is.finite(px$window_center) &&
      !is.null(px$window_width) && is.finite(px$window_width) && px$window_width > 0) {
    windows <- cbind(center = px$window_center, width = px$window_width)
  }
  n <- if (is.null(windows)) 0L else nrow(windows)
  if (window != round(window) || window < 1) {
    abort_argument("`window` must be a window's position counting from 1, c(center, width), or \"range\".")
  }
  if (n == 0L && window == 1) return(data_range())
  if (window > n) {
    abort_argument(sprintf("`window` is %d but the image stores %d window%s.", as.integer(window), n,
                           if (n == 1L) "" else "s"))
  }
  c(center = windows[window, "center"][[1]], width = windows[window, "width"][[1]])
}

frame_raster <- function(px, k, win, col) {
  v <- array(frame_values(px, k), c(px$rows, px$columns, px$samples))
  if (px$colour) {
    top <- if (is.finite(px$max_value)) px$max_value else max(255, v, na.rm = TRUE)
    v <- pmin(pmax(v / top, 0), 1)
    if (startsWith(px$photometric, "YBR_FULL")) v <- ybr_to_rgb(v)
    return(grDevices::as.raster(v))
  }
  v <- v * px$slope + px$intercept
  # Linear window: centre and width as the modality values they name.
  level <- (v - (win[["center"]] - 0.5)) / max(win[["width"]] - 1, 1) + 0.5
  level <- pmin(pmax(level, 0), 1)
  if (px$photometric == "MONOCHROME1") level <- 1 - level
  index <- 1L + as.integer(round(level * (length(col) - 1L)))
  index[is.na(index)] <- 1L
  grDevices::as.raster(matrix(col[index], px$rows, px$columns))
}

# Full-range YCbCr (0..1 with chroma centred on 0.5) to RGB, clipped.
ybr_to_rgb <- function(v) {
  y <- v[, , 1]; cb <- v[, , 2] - 0.5; cr <- v[, , 3] - 0.5
  out <- c(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb)
  array(pmin(pmax(out, 0), 1), dim(v))
}

#' A slice of a volume in an anatomical plane
#'
#' Cuts the axial, coronal or sagittal slice out of a volume from
#' [dicom_read_volume()], whichever plane the series was acquired in, and
#' turns it so that it shows as radiologists view it: axial slices from
#' below (the patient's anterior at the top, right on the left of the
#' screen), coronal slices from the front (head at the top, right on the
#' left) and sagittal slices from the patient's left (head at the top,
#' anterior on the left). The array axis cut is the one whose direction (the
#' volume's `direction` attribute) lies closest to the plane's normal; the
#' axes shown are flipped as that direction requires. An array without a
#' `direction` is taken as an axial stack (rows from anterior to posterior,
#' columns from right to left, slices from inferior to superior).
#'
#' @param x A volume from [dicom_read_volume()], or a numeric array rows x
#'   columns x slices (x volumes).
#' @param plane `"axial"`, `"coronal"` or `"sagittal"`.
#' @param slice Which slice: its index along the array axis that is cut (for
#'   an axial series and the axial plane, the third index). `NULL`, the
#'   default, takes the middle one.
#' @param volume For a 4-D array, which volume (time point or echo).
#' @return A numeric matrix, row 1 at the top of the view, with attributes
#'   `pixel_spacing` (the height and width of its pixels in mm, from the
#'   volume's `spacing`), `plane`, `slice` and `axis` (the array axis cut),
#'   and the volume's window and photometric attributes, so that
#'   [dicom_image()] shows it with the right aspect ratio. Values are modality
#'   values (each slice's rescale applied) when the volume holds stored values.
#' @seealso [dicom_image()] with `plane =` draws such slices.
#' @export
#' @examples
#' vol <- array(rep(1:6, each = 4 * 5), c(4, 5, 6))
#' attr(vol, "spacing") <- c(0.5, 0.5, 2)
#' cor <- dicom_volume_slice(vol, "coronal", slice = 2)
#' dim(cor)                  # slices x columns, head at the top
#' attr(cor, "pixel_spacing")
dicom_volume_slice <- function(x, plane = c("axial", "coronal", "sagittal"), slice = NULL, volume = 1L) {
  plane <- match_choice(plane, c("axial", "coronal", "sagittal"))
  d <- dim(x)
  if (!is.numeric(x) || !(length(d) %in% 3:4)) {
    abort_argument("`x` must be a volume from dicom_read_volume(): a numeric array of 3 or 4 dimensions.")
  }
  volumes <- if (length(d) == 4L) d[4] else 1L
  if (!is.numeric(volume) || length(volume) != 1L || is.na(volume) || volume != round(volume) ||
      volume < 1 || volume > volumes) {
    abort_argument(sprintf("`volume` must be a whole number between 1 and %d.", volumes))
  }
  direction <- attr(x, "direction")
  if (!is.numeric(direction) || !identical(dim(direction), c(3L, 3L)) || anyNA(direction)) {
    direction <- cbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 1))
  }
  # Patient axes (LPS): 1 = x (to the left), 2 = y (to the back), 3 = z (to the head).
  normal <- switch(plane, axial = 3L, coronal = 2L, sagittal = 1L)
  # Screen rows grow along `down`, screen columns along `across` (patient
  # axis and sign): anterior or head at the top, the patient's right on the left
  # (anterior on the left for sagittal views).
  down <- switch(plane, axial = c(2, 1), coronal = c(3, -1), sagittal = c(3, -1))
  across <- switch(plane, axial = c(1, 1), coronal = c(1, 1), sagittal = c(2, 1))
  axis <- which.max(abs(direction[normal, ]))
  shown <- setdiff(1:3, axis)
  # Of the two axes left, the one closer to the screen's vertical direction is shown down.
  vertical <- shown[which.max(abs(direction[down[1], shown]))]
  horizontal <- setdiff(shown, vertical)
  if (is.null(slice)) slice <- (d[axis] + 1L) %/% 2L
  if (!is.numeric(slice) || length(slice) != 1L || is.na(slice) || slice != round(slice) ||
      slice < 1 || slice > d[axis]) {
    abort_argument(sprintf("`slice` must be a whole number between 1 and %d for the %s plane.", d[axis], plane))
  }
  slice <- as.integer(slice)

  index <- list(seq_len(d[1]), seq_len(d[2]), seq_len(d[3]))
  index[[axis]] <- slice
  if (sign(direction[down[1], vertical]) != down[2]) index[[vertical]] <- rev(index[[vertical]])
  if (sign(direction[across[1], horizontal]) != across[2]) index[[horizontal]] <- rev(index[[horizontal]])
  if (volumes > 1L) index[[4]] <- as.integer(volume)
  values <- do.call(`[`, c(list(unclass(x)), index, list(drop = FALSE)))
  dim(values) <- lengths(index)[1:3]

  # Stored values: each slice's own rescale, since a reformatted view mixes slices.
  slope <- attr(x, "rescale_slope")
  intercept <- attr(x, "rescale_intercept")
  rescaled <- isTRUE(attr(x, "rescaled"))
  if (!rescaled && length(slope) == d[3] * volumes && length(intercept) == d[3] * volumes) {
    k <- index[[3]] + (as.integer(volume) - 1L) * d[3]
    per <- array(rep(slope[k], each = length(index[[1]]) * length(index[[2]])), dim(values))
    off <- array(rep(intercept[k], each = length(index[[1]]) * length(index[[2]])), dim(values))
    values <- values * per + off
    rescaled <- TRUE
  }
  m <- aperm(values, c(vertical, horizontal, axis))
  dim(m) <- dim(m)[1:2]

  spacing <- attr(x, "spacing")
  if (!is.numeric(spacing) || length(spacing) < 3L || anyNA(spacing[1:3])) spacing <- c(1, 1, 1)
  keep <- c("modality", "photometric", "window_center", "window_width", "windows", "bits_stored")
  a <- attributes(x)[intersect(names(attributes(x)), keep)]
  for (n in names(a)) attr(m, n) <- a[[n]]
  # A volume keeps one window per slice; the view takes the first stored one.
  for (n in c("window_center", "window_width")) {
    v <- attr(m, n)
    if (length(v) > 1L) attr(m, n) <- v[is.finite(v)][1]
  }
  attr(m, "pixel_spacing") <- spacing[c(vertical, horizontal)]
  attr(m, "rescaled") <- rescaled
  attr(m, "plane") <- plane
  attr(m, "slice") <- slice
  attr(m, "axis") <- axis
  m
}
