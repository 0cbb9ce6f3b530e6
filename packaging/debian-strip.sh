#!/bin/sh
# SPDX-License-Identifier: MIT
# strip as Debian's package helpers do it: the compiler's .comment section goes too.
exec strip --remove-section=.comment --remove-section=.note "$@"
