;; each case of the version splitting rules
(component definition
  (import "a:b/c@1" (version-suffix ".2.3") (instance))                  ;; 1.2.3
  (import "a:b/d@1" (version-suffix ".2.3+sha.5114f85") (instance))      ;; 1.2.3+sha.5114f85
  (import "a:b/e@10" (version-suffix ".0.0") (instance))                 ;; 10.0.0
  (import "a:b/f@0.2" (version-suffix ".6") (instance))                  ;; 0.2.6
  (import "a:b/g@0.2" (version-suffix ".6+sha.5114f85") (instance))      ;; 0.2.6+sha.5114f85
  (import "a:b/h@0.10" (version-suffix ".0") (instance))                 ;; 0.10.0
  (import "a:b/i@0.0.1" (instance))                                     ;; 0.0.1
  (import "a:b/j@0.0.1" (version-suffix "+sha.5114f85") (instance))      ;; 0.0.1+sha.5114f85
  (import "a:b/k@0.0.0" (instance))                                     ;; 0.0.0
  (import "a:b/l@0.0.12" (version-suffix "+b") (instance))               ;; 0.0.12+b
  (import "a:b/m@1.2.3-alpha" (instance))                               ;; 1.2.3-alpha
  (import "a:b/n@1.2.3-alpha.1" (version-suffix "+sha.5114") (instance)) ;; 1.2.3-alpha.1+sha.5114
  (import "a:b/o@0.2.6-rc.1" (version-suffix "+b") (instance))           ;; 0.2.6-rc.1+b
  (import "a:b/p@0.0.1-alpha" (version-suffix "+sha") (instance))        ;; 0.0.1-alpha+sha
)

;; a version with a pre-release label isn't split (other than its build
;; metadata) and so a pre-release label can't appear in a version-suffix
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3-alpha") (instance)))
  "is not the canonical version of `1.2.3-alpha`")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3-alpha.1+sha") (instance)))
  "is not the canonical version of `1.2.3-alpha.1+sha`")
(assert_invalid
  (component (import "a:b/c@0.2" (version-suffix ".6-rc.1") (instance)))
  "is not the canonical version of `0.2.6-rc.1`")
(assert_invalid
  (component (import "a:b/c@0.0.1" (version-suffix "-alpha") (instance)))
  "is not the canonical version of `0.0.1-alpha`")
(assert_invalid
  (component (import "a:b/c@0.0.1" (version-suffix "-alpha+sha") (instance)))
  "is not the canonical version of `0.0.1-alpha+sha`")

;; non-canonical versions are still allowed when they are a valid semver and
;; have no version-suffix
(component definition
  (import "a:b/c@1.2.3" (instance))
  (import "a:b/d@0.2.6+sha.5114f85" (instance))
  (import "a:b/e@1.2.3-alpha+sha" (instance))
  (import "a:b/f@1.2.3" (func))
)

;; empty version-suffix is not allowed
(assert_invalid
  (component (import "a:b/c@0.0.1" (version-suffix "") (instance)))
  "version suffix cannot be empty")
(assert_invalid
  (component (import "a:b/c" (version-suffix "") (instance)))
  "version suffix cannot be empty")
(assert_invalid
  (component (import "a" (implements "a:b/c@0.0.1") (version-suffix "") (instance)))
  "version suffix cannot be empty")
(assert_invalid
  (component (import "a" (implements "a:b/c") (version-suffix "") (instance)))
  "version suffix cannot be empty")

;; when canonversion is not itself a valid semver, a version-suffix is required
(assert_invalid
  (component (import "a:b/c@1" (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@0.2" (instance)))
  "is not valid")

;; the concatenation must be a valid semver
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix "+sha") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix "-alpha") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix "2.3") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3.4") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".02.3") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3+") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@0" (version-suffix ".1.0") (instance)))
  "is not valid")
(assert_invalid
  (component (import "a:b/c@0.0" (version-suffix ".1") (instance)))
  "is not valid")

;; a version-suffix requires an interfacename with an interfaceversion
(assert_invalid
  (component (import "a" (version-suffix ".2.3") (instance)))
  "`version-suffix` requires an interface name or `implements`")
(assert_invalid
  (component (import "a:b/c" (version-suffix ".2.3") (instance)))
  "a version suffix requires the name to have a version")

;; only instances can have a version-suffix
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3") (func)))
  "only instances can have a `version-suffix`")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3") (component)))
  "only instances can have a `version-suffix`")
(assert_invalid
  (component (import "a:b/c@1" (version-suffix ".2.3") (type (sub resource))))
  "only instances can have a `version-suffix`")
(assert_invalid
  (component (type (component (export "a:b/c@1" (version-suffix ".2.3") (func)))))
  "only instances can have a `version-suffix`")

;; with `implements`, the version-suffix applies to the `implements` interfacename
(component definition
  (import "a" (implements "a:b/c@1") (version-suffix ".2.3") (instance $a))
  (import "b" (implements "a:b/c@0.2") (version-suffix ".6+sha.5114f85") (instance))
  (import "c" (implements "a:b/c@0.0.1") (instance))
  (import "d" (implements "a:b/c@1.2.3") (instance))
  (export "e" (implements "a:b/c@0.2") (version-suffix ".1") (instance $a))
  (type (instance
    (export "f" (implements "a:b/c@1") (version-suffix ".2.3") (instance))
  ))
)
(assert_invalid
  (component (import "a" (implements "a:b/c@1") (instance)))
  "invalid interface version")
(assert_invalid
  (component (import "a" (implements "a:b/c") (version-suffix ".2.3") (instance)))
  "a version suffix requires the name to have a version")
(assert_invalid
  (component (import "a" (implements "a:b/c@1") (version-suffix ".2") (instance)))
  "invalid interface version")
(assert_invalid
  (component (import "a" (implements "a:b/c@1") (version-suffix ".2.3-alpha") (instance)))
  "is not the canonical version of `1.2.3-alpha`")
(assert_invalid
  (component (import "a" (implements "a:b/c@1.2.3") (version-suffix "+sha") (instance)))
  "is not the canonical version of `1.2.3+sha`")

;; version-suffix can be used with external-id
(component definition
  (import "a:b/c@1" (version-suffix ".2.3") (external-id "x") (instance))
  (import "label" (implements "a:b/d@1") (version-suffix ".2.3") (external-id "y") (instance))
)

;; version-suffix is allowed in all import/export positions
(component definition
  (import "a:b/i@0.2" (version-suffix ".1") (instance $i
    (export "a:b/n@1" (version-suffix ".0.0") (instance))
  ))
  (export "a:b/i@0.3" (version-suffix ".0") (instance $i))

  (type (instance
    (export "a:b/c@1" (version-suffix ".2.3") (instance))
  ))
  (type (component
    (import "a:b/c@1" (version-suffix ".2.3") (instance))
    (export "a:b/c@0.2" (version-suffix ".6") (instance))
  ))

  (instance
    (export "a:b/i@1" (version-suffix ".2.3") (instance $i))
  )
  (component $C (import "a:b/f@1" (version-suffix ".0.0") (instance
    (export "a:b/g@1" (version-suffix ".0.0") (instance))
  )))
  (instance (instantiate $C (with "a:b/f@1" (instance
    (export "a:b/g@1" (version-suffix ".2.3") (instance $i))
  ))))
)

;; version-suffix is ignored by name uniqueness
(assert_invalid
  (component
    (import "a:b/c@1" (version-suffix ".2.3") (instance))
    (import "a:b/c@1" (version-suffix ".4.5") (instance)))
  "conflicts with previous name")
(assert_invalid
  (component
    (import "a:b/c@1" (version-suffix ".2.3") (instance))
    (import "a:b/c@1" (version-suffix ".2.3") (instance)))
  "conflicts with previous name")
(assert_invalid
  (component
    (import "i" (instance))
    (export "a:b/c@0.2" (version-suffix ".1") (instance 0))
    (export "a:b/c@0.2" (version-suffix ".2") (instance 0)))
  "conflicts with previous name")

;; version-suffix doesn't participate in type checking
(component definition
  (import "s" (instance $s
    (export "a:b/e@1" (version-suffix ".9.9") (instance))
  ))
  (component $c
    (import "a:b/i@0.2" (version-suffix ".1") (instance
      (export "a:b/e@1" (version-suffix ".0.0") (instance))
    ))
  )
  (instance (instantiate $c (with "a:b/i@0.2" (instance $s))))
)
(assert_invalid
  (component
    (import "s" (instance $s))
    (component $c
      (import "a:b/i@0.2" (version-suffix ".1") (instance))
    )
    (instance (instantiate $c (with "a:b/i@0.2.1" (instance $s))))
  )
  "missing import named `a:b/i@0.2`")
